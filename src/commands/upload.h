// Upload commands: PutArchive (one request per file) and MputArchive (parallel blocks with resumption).
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
//
// Names: as in every command header, the run operations and the flag checks
// have the lower-case names the command records are built with
// (putArchive, check_putarchive_params); everything else is CamelCase.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "commands/dir_options.h"
#include "config/config.h"

namespace ostrel {

// The options of PutArchive: the shared directory options and its own.
struct PutArchiveOpts : DirOpts {
  PutArchiveOpts();  // the defaults of the command's option table
  std::string file;  // --file
  std::string archive;  // --archive
  bool nobar;  // --nobar
  bool dryrun;  // --dryrun
  bool json;  // --json: JSON Lines on standard output
};
PutArchiveOpts& PutArchiveOptions();
Status putArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The options of MputArchive: the shared directory options and its own.
struct MputArchiveOpts : DirOpts {
  MputArchiveOpts();  // the defaults of the command's option table
  std::string file;  // --file
  std::string archive;  // --archive
  std::string uploadid;  // --uploadid
  std::string etags;  // --etags
  int64_t part;  // --part
  bool resume;  // --resume
  bool nobar;  // --nobar
  int64_t threads;  // --threads
  int64_t dbinterval;  // --dbinterval
  bool dryrun;  // --dryrun
  bool json;  // --json: JSON Lines on standard output
};
MputArchiveOpts& MputArchiveOptions();
Status mputArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The flag checks; OK when the options are usable, else the error whose text
// the command logs before printing its usage.
Status check_putarchive_params(const std::vector<std::string>& args);
Status check_mputarchive_params(const std::vector<std::string>& args);

}  // namespace ostrel
