#include "commands/commands.h"

#include <iterator>

#include "commands/backup.h"
#include "commands/backup_key.h"

namespace ostrel {

namespace {

// Each command's name (the first word of its usage line) beside its
// accessor, in the order of the usage screen: a run builds only the command
// it names, not every command's options.
struct NamedCommand {
  std::string_view name;
  Command& (*get)();
};

constexpr NamedCommand kCommands[] = {
    {"version", CmdVersion},
    {"GetArchiveList", CmdGetArchiveList},
    {"DeleteVault", CmdDeleteVault},
    {"DescribeVault", CmdDescribeVault},
    {"CreateVault", CmdCreateVault},
    {"DeleteArchive", CmdDeleteArchive},
    {"ActivateArchive", CmdActivateArchive},
    {"DownloadArchive", CmdDownloadArchive},
    {"MDownloadArchive", CmdMDownloadArchive},
    {"PutArchive", CmdPutArchive},
    {"MputArchive", CmdMputArchive},
    {"Sync", CmdSyncDir},
    {"ETag", CmdETag},
    {"Backup", CmdBackup},
    {"GetSnapshotList", CmdGetSnapshotList},
    {"RestoreSnapshot", CmdRestoreSnapshot},
    {"ForgetSnapshot", CmdForgetSnapshot},
    {"CheckBackup", CmdCheckBackup},
    {"BackupKey", CmdBackupKey},
};

}  // namespace

std::vector<Command*>& Commands() {
  static std::vector<Command*>& table = *[] {
    auto* t = new std::vector<Command*>;
    t->reserve(std::size(kCommands));
    for (const NamedCommand& c : kCommands) t->push_back(&c.get());
    return t;
  }();
  return table;
}

Command* FindCommand(std::string_view name) {
  for (const NamedCommand& c : kCommands) {
    if (c.name != name) continue;
    Command& cmd = c.get();
    return cmd.Runable() ? &cmd : nullptr;
  }
  return nullptr;
}

}  // namespace ostrel
