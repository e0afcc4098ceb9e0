/*
 * Builds and parses the names of a repository's lock archives, and builds the JSON text they hold.
 * RepoLockId joins the time id, kind, pid and host with dots and ParseRepoLockId takes the same
 * four apart, so the two must change together, as must KindText and the kind words the parser
 * compares.
 */
#include "backup/repo_lock.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "backup/manifest.h"
#include "base/json_lines.h"

namespace ostrel {

namespace {

const char* KindText(LockKind k) { return k == LockKind::kPrune ? "prune" : "backup"; }

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". An empty host becomes "_", since
// ParseRepoLockId refuses an empty one.
std::string SafeHost(std::string_view host) {
  std::string out;
  for (char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    out.push_back(ok ? c : '_');
  }
  if (out.empty()) out = "_";
  return out.substr(0, 200);
}

}  // namespace

std::string RepoLockId(std::string_view time_id, LockKind kind, int64_t pid,
                       std::string_view host) {
  return std::string(time_id) + "." + KindText(kind) + "." + std::to_string(pid) + "." +
         SafeHost(host);
}

bool ParseRepoLockId(std::string_view id, RepoLockName* out) {
  const size_t d1 = id.find('.');
  if (d1 == std::string_view::npos) return false;
  const size_t d2 = id.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return false;
  // Only the first three dots separate, so the host, which may hold dots itself, has to come last:
  // after the time id, ".prune.412.db.local" gives pid 412 and host "db.local".
  const size_t d3 = id.find('.', d2 + 1);
  if (d3 == std::string_view::npos) return false;
  RepoLockName n;
  n.id = std::string(id);
  n.time_id = std::string(id.substr(0, d1));
  if (!IsSnapshotId(n.time_id)) return false;
  const std::string_view kind = id.substr(d1 + 1, d2 - d1 - 1);
  if (kind == "backup") {
    n.kind = LockKind::kBackup;
  } else if (kind == "prune") {
    n.kind = LockKind::kPrune;
  } else {
    return false;
  }
  const std::string_view pid = id.substr(d2 + 1, d3 - d2 - 1);
  const auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), n.pid);
  // from_chars stops at the first character that is no digit, so the end is compared too: "412x"
  // is refused.
  if (ec != std::errc() || p != pid.data() + pid.size() || pid.empty()) return false;
  n.host = std::string(id.substr(d3 + 1));
  if (n.host.empty()) return false;
  *out = std::move(n);
  return true;
}

std::string RepoLockBody(LockKind kind, std::string_view host, int64_t pid, int64_t unix_seconds) {
  nlohmann::ordered_json j;
  j["kind"] = KindText(kind);
  j["host"] = std::string(host);
  j["pid"] = pid;
  j["time"] = Rfc3339(unix_seconds);
  // The host is written as given, not through SafeHost; the replace handler turns bytes that are
  // not UTF-8 into U+FFFD where dump would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace ostrel
