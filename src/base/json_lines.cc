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

const char* FileOutcomeText(FileOutcome o) {
  switch (o) {
    case FileOutcome::kSent:
      return "sent";
    case FileOutcome::kReceived:
      return "received";
    case FileOutcome::kUpToDate:
      return "up to date";
    case FileOutcome::kSkipped:
      return "skipped";
    case FileOutcome::kFailed:
      return "failed";
  }
  return "failed";
}

nlohmann::ordered_json FileLineJson(const FileLine& f) {
  nlohmann::ordered_json j;
  j["path"] = f.path;
  j["archive"] = f.archive;
  j["size"] = f.size;
  j["etag"] = f.etag;
  j["outcome"] = FileOutcomeText(f.outcome);
  if (f.outcome == FileOutcome::kFailed) j["error"] = f.error;
  j["seconds"] = f.seconds;
  return j;
}

void RunSummary::Count(const FileLine& f) {
  switch (f.outcome) {
    case FileOutcome::kSent:
      ++sent;
      break;
    case FileOutcome::kReceived:
      ++received;
      break;
    case FileOutcome::kUpToDate:
      ++up_to_date;
      break;
    case FileOutcome::kSkipped:
      ++skipped;
      break;
    case FileOutcome::kFailed:
      ++failed;
      break;
  }
}

nlohmann::ordered_json RunSummaryJson(const RunSummary& s) {
  nlohmann::ordered_json j;
  j["summary"] = true;
  j["files"] = s.sent + s.received + s.up_to_date + s.skipped + s.failed;
  j["sent"] = s.sent;
  j["received"] = s.received;
  j["up_to_date"] = s.up_to_date;
  j["skipped"] = s.skipped;
  j["failed"] = s.failed;
  j["bytes"] = s.bytes;
  j["seconds"] = s.seconds;
  return j;
}

}  // namespace ostrel
