// BackupKey: the passwords of an encrypted snapshot repository (its key
// archives NAME/keys/<id>, backup/keys.h): list them, add one, remove one.
// Every action first opens the repository with a password it has.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

struct BackupKeyOpts {
  BackupKeyOpts();
  std::string vault;              // --vault
  std::string repo;               // --repo
  bool add;                       // --add
  std::string remove;             // --remove ID
  bool list;                      // --list
  std::string password_file;      // --password-file
  std::string new_password_file;  // --new-password-file
};
BackupKeyOpts& BackupKeyOptions();

Status runBackupKey(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

Command& CmdBackupKey();

}  // namespace ostrel
