// Single-request download: DownloadArchive.
//
// Each command's options write into a struct of its own, filled by the
// option parser before the run operation is called (main thread only).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// The options of DownloadArchive.
struct DownloadArchiveOpts {
  DownloadArchiveOpts();  // the defaults of the command's option table
  std::string vault;  // --vault
  std::string archive;  // --archive
  std::string saveas;  // --saveas
  int64_t expires;  // --expires
  bool auth;  // --auth
  bool showurl;  // --showurl
  bool progressbar;  // --progressbar
};
DownloadArchiveOpts& DownloadArchiveOptions();
Status downloadArchive(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

// A download that receives no byte for this long is abandoned with an error
// (the reply headers included), however long the whole transfer takes.
inline constexpr std::chrono::milliseconds kDownloadIdleLimit{std::chrono::seconds(300)};

// downloadArchive after its check of positional arguments: the option
// checks, the signed URL, and the download itself with `idleLimit` as the
// inactivity limit (tests shorten it). Logs every outcome; non-OK on every
// failure.
Status downloadArchiveWith(const DownloadArchiveOpts& o, const Config& cfg,
                           std::chrono::milliseconds idleLimit);

// The tail of `src` from the first occurrence of `seq` on, `seq` included;
// "" when `seq` does not occur. SuffixFromStr("a.b.c", ".") is ".b.c".
std::string SuffixFromStr(const std::string& src, const std::string& seq);

}  // namespace ostrel
