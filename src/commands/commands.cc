#include "commands/commands.h"

namespace ostrel {

std::vector<Command*>& Commands() {
  static std::vector<Command*>& table = *new std::vector<Command*>{
      &CmdVersion(),         &CmdGetArchiveList(),   &CmdDeleteVault(),     &CmdDescribeVault(),
      &CmdCreateVault(),     &CmdDeleteArchive(),    &CmdActivateArchive(), &CmdDownloadArchive(),
      &CmdMDownloadArchive(), &CmdPutArchive(),      &CmdMputArchive(),     &CmdSyncDir(),
      &CmdETag(),
  };
  return table;
}

}  // namespace ostrel
