// Upload commands: PutArchive (one request per file) and MputArchive (parallel blocks with resumption).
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

// The options of PutArchive.
struct PutArchiveOpts {
  std::string vault;  // --vault
  std::string dir;  // --dir
  std::string file;  // --file
  std::string archive;  // --archive
  std::string trimpath;  // --trimpath
  std::string prefix;  // --prefix
  int64_t speedlimit = -1;  // --speedlimit
  bool transwinsep = false;  // --transwinsep
  bool followsym = false;  // --followsym
  bool nobar = false;  // --nobar
  bool dryrun = false;  // --dryrun
};
PutArchiveOpts& PutArchiveOptions();
Status putArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The options of MputArchive.
struct MputArchiveOpts {
  std::string vault;  // --vault
  std::string dir;  // --dir
  std::string file;  // --file
  std::string archive;  // --archive
  std::string trimpath;  // --trimpath
  std::string prefix;  // --prefix
  int64_t speedlimit = -1;  // --speedlimit
  bool transwinsep = false;  // --transwinsep
  bool followsym = false;  // --followsym
  std::string uploadid;  // --uploadid
  std::string etags;  // --etags
  int64_t part = -1;  // --part
  bool resume = true;  // --resume
  bool nobar = false;  // --nobar
  int64_t threads = 5;  // --threads
  int64_t dbinterval = 10;  // --dbinterval
  bool dryrun = false;  // --dryrun
};
MputArchiveOpts& MputArchiveOptions();
Status mputArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// The flag checks; OK when the options are usable, else the error whose text
// the command logs before printing its usage.
Status check_putarchive_params(const std::vector<std::string>& args);
Status check_mputarchive_params(const std::vector<std::string>& args);

// `key` with every backslash replaced by "/".
std::string TransWinSep(std::string key);

// The archive name of a walked file from its absolute path `p`: `trimpath`
// cut from its start (when it starts so); with a `prefix`, `trimpath` cut
// once more and the prefix put in front, or without a `trimpath` the prefix
// followed by the path's last element; then TransWinSep with `transwinsep`.
std::string DirArchiveName(const std::string& p, const std::string& trimpath,
                           const std::string& prefix, bool transwinsep);

}  // namespace ostrel
