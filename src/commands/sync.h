// Directory sync: Sync.
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "tree/naming.h"  // SyncArchiveName
#include "cli/command.h"
#include "commands/dir_options.h"
#include "config/config.h"

namespace ostrel {

// The options of Sync: the shared directory options and its own.
struct SyncDirOpts : DirOpts {
  SyncDirOpts();  // the defaults of the command's option table
  int64_t threads;  // --threads
  bool nobar;  // --nobar
  bool dryrun;  // --dryrun
  bool json;  // --json: JSON Lines on standard output
  bool delete_extras;  // --delete
  // --max-delete: the most archives --delete may delete (-1: no limit);
  // not given (kMaxDeleteHalf): at most half of the name space's archives.
  int64_t max_delete;
};
inline constexpr int64_t kMaxDeleteHalf = -2;
SyncDirOpts& SyncDirOptions();

// The run operation: uploads every file of --dir that the task's sync index
// does not record with its present content, records each success, prints the
// report and the closing summary. Fails (after the report) when any file
// failed, a walk entry included; an interrupt releases the run's lock files
// and ends the process (transfer/interrupt.h). With --dryrun it lists the
// files it would upload, reading the index read-only, and takes no lock.
//
// The vault is read too: one paged listing of the task's name space per run.
// A file whose archive is missing there, or listed with another Hash than
// the file's ETag, is sent whatever the index says; otherwise, and without
// the listing (it failed: logged at warning level), the index decides as it
// always has. Archives of the name space that no walked file claims and the
// filters do not leave out are extras: counted in the summary, listed by
// --dryrun, and with --delete removed once every file of the run was sent.
// --delete deletes nothing (and then fails the run naming the count) after
// a failure, after a walk that found no entry at all in --dir (an emptied
// directory, a disk not mounted), when the extras are more than
// --max-delete, or, without --max-delete, more than half of the name
// space's archives. Every decision is the same with --dryrun.
Status syncDir(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The argument checks: "unknown options: " and the arguments, "must specify
// vault", "must specify local dir", the ranges of the option rows (--threads,
// a --max-delete below -1), and --delete with names that do not map back to
// paths (--prefix without --trimpath keeps only base names); OK otherwise.
Status check_sync_params(const std::vector<std::string>& args);

// The name space of a sync task: what every archive name it makes from a
// file of `dir` begins with (the name of `dir` + "/" itself, made as a
// file's name is made).
std::string SyncNameSpace(const std::string& dir, const std::string& trimpath,
                          const std::string& prefix, bool transwinsep);

// Prints the result table on standard output.
void showSyncReport(int64_t success, int64_t fail);

}  // namespace ostrel
