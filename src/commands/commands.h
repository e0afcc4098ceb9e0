// The command records, one accessor each. A record is built on first call
// (its options registered into variables of its own) and lives until the
// process ends. Commands() lists them in the order of the usage screen;
// FindCommand builds only the one a run names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

Command& CmdVersion();
Command& CmdGetArchiveList();
Command& CmdDeleteVault();
Command& CmdDescribeVault();
Command& CmdCreateVault();
Command& CmdDeleteArchive();
Command& CmdActivateArchive();
Command& CmdDownloadArchive();
Command& CmdMDownloadArchive();
Command& CmdPutArchive();
Command& CmdMputArchive();
Command& CmdSyncDir();
Command& CmdETag();
Command& CmdRestoreSnapshot();
Command& CmdCheckBackup();

// Every command, in the order of the usage screen and of the search. The
// first call registers every command's options: for the usage screen and
// help, which show them all.
std::vector<Command*>& Commands();

// The command named `name` (letter case counts) that can run, its options
// registered; no other command is built. Null when there is none.
Command* FindCommand(std::string_view name);

}  // namespace ostrel
