#include "commands/commands.h"

#include "log/logext.h"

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

Status NotImplemented(Command& cmd, const std::vector<std::string>&, const Config&) {
  const std::string msg = cmd.Name() + ": not implemented yet";
  LOG_ERROR(msg);
  return Status::Error(msg);
}

}  // namespace ostrel
