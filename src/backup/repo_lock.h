// The locks of a repository: small archives NAME/locks/<id> that a Backup
// and a prune write before they touch the repository and delete at their
// end, so that a prune never deletes data a running backup's snapshot will
// name.
//
// Both sides write first and list second: a backup writes its lock, then
// lists the locks and refuses while a prune lock is there; a prune writes
// its lock, then lists and refuses while any other lock is there. Whichever
// writes second sees the other's lock, so the two never run together.
//
// A run that is killed leaves its lock behind. A lock is stale, and ignored
// with a warning, when the listing says it was last written more than
// kLockStaleSeconds ago; a running backup or prune writes its lock again
// every kLockRefreshSeconds, so only a dead run's lock grows that old. (A
// run that was stopped for longer than that checks, before it writes its
// manifest, that the data it counted on is still listed.)
//
// The id tells the kind without a download:
//   <time id>.backup.<pid>.<host>   or   <time id>.prune.<pid>.<host>
// (time id as a snapshot id; the host with anything but letters, digits,
// '.', '_' and '-' replaced by '_'). The archive holds one JSON object
// {"kind","host","pid","time"} for a person who reads it.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr int64_t kLockStaleSeconds = 3600;
inline constexpr int64_t kLockRefreshSeconds = 600;

enum class LockKind { kBackup, kPrune };

struct RepoLockName {
  std::string id;       // the archive name's last element
  LockKind kind = LockKind::kBackup;
  std::string time_id;  // the snapshot-id-like time part
  int64_t pid = 0;
  std::string host;
};

std::string RepoLockId(std::string_view time_id, LockKind kind, int64_t pid,
                       std::string_view host);
// Parses an id RepoLockId made; false for anything else (which a run then
// takes as a lock of unknown kind: it blocks a prune, not a backup).
bool ParseRepoLockId(std::string_view id, RepoLockName* out);
// The archive's content.
std::string RepoLockBody(LockKind kind, std::string_view host, int64_t pid, int64_t unix_seconds);

// Whether a lock last written at `modified` (Unix seconds, the listing's
// ModifyTime) is stale at `now`.
inline bool LockIsStale(int64_t modified, int64_t now) {
  return now - modified > kLockStaleSeconds;
}

}  // namespace ostrel
