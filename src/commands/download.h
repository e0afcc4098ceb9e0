// Single-request download: DownloadArchive.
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

// The options of DownloadArchive.
struct DownloadArchiveOpts {
  std::string vault;  // --vault
  std::string archive;  // --archive
  std::string saveas;  // --saveas
  int64_t expires = 0;  // --expires
  bool auth = true;  // --auth
  bool showurl = false;  // --showurl
  bool progressbar = true;  // --progressbar
};
DownloadArchiveOpts& DownloadArchiveOptions();
Status downloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
