// Multipart download: MDownloadArchive.
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// The options of MDownloadArchive.
struct MDownloadArchiveOpts {
  MDownloadArchiveOpts();  // the defaults of the command's option table
  std::string vault;  // --vault
  std::string archive;  // --archive
  std::string saveas;  // --saveas
  int64_t expires;  // --expires
  bool auth;  // --auth
  int64_t threads;  // --threads
  int64_t dbinterval;  // --dbinterval
  int64_t speedlimit;  // --speedlimit
  bool resume;  // --resume
  bool nobar;  // --nobar
  std::string dir;  // --dir: restore a tree (commands/restore.h)
  std::string prefix;  // --prefix
  std::string pattern;  // --pattern
  bool dryrun;  // --dryrun
  bool json;  // --json: JSON Lines on standard output
  // --exclude, --include and --exclude-from (with --dir), in the order given.
  std::vector<FlagOccurrence> filters;
  std::string shard;  // --shard (with --dir)
  std::string files_from;   // --files-from (with --dir)
  std::string files_from0;  // --files-from0 (with --dir)
};
MDownloadArchiveOpts& MDownloadArchiveOptions();
Status mdownloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
