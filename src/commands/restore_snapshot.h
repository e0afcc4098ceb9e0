// The snapshot commands that read a repository back: RestoreSnapshot (a
// snapshot's entries below a target directory, with their metadata) and
// CheckBackup (every data archive the snapshots name is there, listed with
// its name as Hash; with --read-data its content read and verified).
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

struct RestoreSnapshotOpts {
  RestoreSnapshotOpts();  // the defaults of the command's option table
  std::string vault;     // --vault
  std::string snapshot;  // --snapshot: an id, or "latest"
  std::string dir;       // --dir: the target
  std::string repo;      // --repo
  std::vector<FlagOccurrence> paths;  // --path, each occurrence
  bool dryrun;           // --dryrun
  bool json;             // --json
  std::string password_file;  // --password-file
  // --exclude, --include and --exclude-from, in the order given.
  std::vector<FlagOccurrence> filters;
};
RestoreSnapshotOpts& RestoreSnapshotOptions();
Status restoreSnapshot(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

struct CheckBackupOpts {
  CheckBackupOpts();
  std::string vault;   // --vault
  std::string repo;    // --repo
  bool read_data;      // --read-data
  std::string subset;  // --read-data-subset K/N
  bool json;           // --json
  std::string password_file;  // --password-file
};
CheckBackupOpts& CheckBackupOptions();
Status checkBackup(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// "K/N" of --read-data-subset: 1 <= K <= N. The error names the value.
Status ParseSubset(const std::string& text, int64_t* k, int64_t* n);
// The slice (0 .. n-1) data archive `etag` belongs to: the first 8 bytes of
// the SHA-1 of its name, big-endian, modulo n; the same on every run.
int64_t SliceOf(const std::string& etag, int64_t n);

}  // namespace ostrel
