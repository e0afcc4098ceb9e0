#include "base/json_lines.h"

#include <ctime>
#include <string>

#include "base/writer.h"

namespace ostrel {

Status JsonLines::Write(const nlohmann::ordered_json& obj) {
  // replace: a text that is not UTF-8 is written with U+FFFD instead of
  // failing the whole line.
  std::string line = obj.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  std::lock_guard<std::mutex> l(mu_);
  return FdWriter(fd_).Write(line);
}

std::string Rfc3339(int64_t unix_seconds) {
  // Years 0 to 9999 only: the four digits RFC 3339 allows.
  constexpr int64_t kMin = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kMax = 253402300799;  // 9999-12-31T23:59:59Z
  if (unix_seconds < kMin || unix_seconds > kMax) return "";
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  if (gmtime_r(&t, &tm) == nullptr) return "";
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

}  // namespace ostrel
