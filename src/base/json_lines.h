// JsonLines: output for scripts, one JSON object per line (JSON Lines) on a
// file descriptor, each line written whole in one write.
//
// Text fields are written with JSON's own escapes. A text that is not valid
// UTF-8 (a local file name can be any bytes) has each bad byte replaced by
// U+FFFD, as JSON can carry only Unicode text; names decoded from the
// service's JSON replies are valid UTF-8 already and pass unchanged.
//
// Thread safety: Write may be called from any thread; lines never
// interleave.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/status.h"

namespace ostrel {

class JsonLines {
 public:
  explicit JsonLines(int fd = 1) : fd_(fd) {}
  // Writes `obj` and a line break.
  Status Write(const nlohmann::ordered_json& obj);

 private:
  std::mutex mu_;
  const int fd_;
};

// A Unix time as RFC 3339 text in UTC ("2023-11-14T22:13:20Z"); "" when the
// time has no such form (beyond year 9999 or before year 0).
std::string Rfc3339(int64_t unix_seconds);

}  // namespace ostrel
