// Snapshots of local trees in a repository of the vault: Backup,
// GetSnapshotList, ForgetSnapshot (backup/ holds the manifest, the walk, the
// retention rules and the locks these commands run on).
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "cli/flagset.h"
#include "config/config.h"

namespace ostrel {

struct BackupOpts {
  BackupOpts();  // the defaults of the command's option table
  std::string vault;                  // --vault
  std::vector<FlagOccurrence> dirs;   // --dir, repeatable
  std::string repo;                   // --repo
  std::vector<FlagOccurrence> tags;   // --tag, repeatable
  bool followsym;                     // --followsym
  bool dryrun;                        // --dryrun
  bool json;                          // --json
  bool nobar;                         // --nobar
  std::string time;                   // --time: the snapshot's time instead of now
  std::vector<FlagOccurrence> filters;  // --exclude, --include, --exclude-from
  bool encrypt;                       // --encrypt
  std::string password_file;          // --password-file
};
BackupOpts& BackupOptions();

// Walks every --dir with its metadata, sends the contents the repository
// lacks, and writes the snapshot's manifest last (a snapshot exists only
// when all its data is stored). Exit status 0 for a complete snapshot, 3
// for one written without the entries that could not be read, 1 when no
// snapshot was written.
Status runBackup(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

struct SnapshotListOpts {
  SnapshotListOpts();
  std::string vault;  // --vault
  std::string repo;   // --repo
  bool json;          // --json
  std::string password_file;  // --password-file
};
SnapshotListOpts& SnapshotListOptions();

// Lists the snapshots of the repository from the listing of NAME/snapshots/
// and the local cache of manifests (a manifest not cached is downloaded once
// and cached).
Status runGetSnapshotList(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

struct ForgetOpts {
  ForgetOpts();
  std::string vault;        // --vault
  std::string repo;         // --repo
  int64_t keep_last;        // --keep-last
  int64_t keep_hourly;      // --keep-hourly
  int64_t keep_daily;       // --keep-daily
  int64_t keep_weekly;      // --keep-weekly
  int64_t keep_monthly;     // --keep-monthly
  int64_t keep_yearly;      // --keep-yearly
  std::string keep_within;  // --keep-within
  std::string host;         // --host
  bool prune;               // --prune
  bool dryrun;              // --dryrun
  bool json;                // --json
  std::string password_file;  // --password-file
};
ForgetOpts& ForgetOptions();

// Applies the retention rules to each group of snapshots (one host, one set
// of source paths), deletes the manifests of the snapshots no rule keeps,
// and with --prune the data archives no remaining snapshot names.
Status runForgetSnapshot(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

Command& CmdBackup();
Command& CmdGetSnapshotList();
Command& CmdForgetSnapshot();

}  // namespace ostrel
