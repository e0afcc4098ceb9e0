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
  std::string vault;  // --vault
  std::string archive;  // --archive
  std::string saveas;  // --saveas
  int64_t expires = 0;  // --expires
  bool auth = true;  // --auth
  int64_t threads = 5;  // --threads
  int64_t dbinterval = 10;  // --dbinterval
  int64_t speedlimit = -1;  // --speedlimit
  bool resume = true;  // --resume
  bool nobar = false;  // --nobar
};
MDownloadArchiveOpts& MDownloadArchiveOptions();
Status mdownloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
