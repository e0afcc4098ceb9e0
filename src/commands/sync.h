// Directory sync: Sync.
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

// The options of Sync.
struct SyncDirOpts {
  std::string vault;  // --vault
  std::string dir;  // --dir
  std::string trimpath;  // --trimpath
  std::string prefix;  // --prefix
  int64_t speedlimit = -1;  // --speedlimit
  int64_t threads = 5;  // --threads
  bool followsym = false;  // --followsym
  bool transwinsep = false;  // --transwinsep
};
SyncDirOpts& SyncDirOptions();
Status syncDir(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
