// The command records, one accessor each. A record is built on first call
// (its options registered into variables of its own) and lives until the
// process ends. Commands() lists them in the order of the usage screen.
#pragma once

#include <string>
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

// Every command, in the order of the usage screen and of the search. The
// first call registers every command's options; call it once at start-up,
// before any thread starts.
std::vector<Command*>& Commands();

}  // namespace ostrel
