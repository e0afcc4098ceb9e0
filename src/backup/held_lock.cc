/*
 * Announces a run by storing a small lock archive, then lists the locks of other runs and gives
 * way if one conflicts. The write has to come before the listing: of two runs starting together,
 * the one that lists last can see the other's lock, so both may back off. Once acquired, a thread
 * rewrites the lock until Release stops it, joins it and deletes the archive.
 */
#include "backup/held_lock.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <vector>

#include "backup/manifest.h"
#include "backup/repo_io.h"
#include "base/atomic_file.h"
#include "base/make_dirs.h"
#include "base/path.h"
#include "base/term_text.h"
#include "log/logext.h"
#include "state/appdir.h"

namespace ostrel {

namespace {

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

std::string HostName() {
  // One byte more than gethostname is told of, and zeroed, so a truncated name is still
  // terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

HeldRepoLock::HeldRepoLock(const Config& cfg, std::string vault, std::string repo, LockKind kind)
    : cfg_(cfg), vault_(std::move(vault)), repo_(std::move(repo)), kind_(kind) {}

HeldRepoLock::~HeldRepoLock() { Release(); }

// Acquire calls this before the refresher thread exists, and afterwards only that thread does, so
// two writes of `local_` never overlap.
Status HeldRepoLock::Write() {
  const std::string body = RepoLockBody(kind_, HostName(), ::getpid(), Now());
  if (Status st = WriteFileAtomic(local_, body, kManifestFileMode); !st.ok()) return st;
  if (Status st = PutRepoArchive(cfg_, vault_, archive_, local_); !st.ok()) return st;
  // Moved on only after a successful upload, so SecondsSinceWritten keeps growing while refreshes
  // fail.
  written_at_.store(Now());
  return Status::OK();
}

Status HeldRepoLock::Acquire() {
  const std::string id = RepoLockId(NewSnapshotId(Now()), kind_, ::getpid(), HostName());
  archive_ = LockArchiveName(repo_, id);
  const std::string dir = JoinPath({SnapshotCacheDir(vault_, repo_), "locks"});
  (void)MakeDirs(dir, kStateDirMode);  // the write names what is missing
  local_ = JoinPath({dir, id});
  if (Status st = Write(); !st.ok()) {
    LOG_ERRORF("cannot write the lock %s: %s", archive_, st.message());
    return st;
  }
  // Set only once the archive is stored; from here on Release has something to delete.
  held_.store(true);
  std::vector<ArchiveInfo> locks;
  if (Status st = ListRepoArchives(cfg_, vault_, RepoLockPrefix(repo_), &locks); !st.ok()) {
    LOG_ERRORF("cannot list the locks of %s: %s", repo_, st.message());
    Release();
    return st;
  }
  const int64_t now = Now();
  for (const ArchiveInfo& a : locks) {
    if (a.ArchiveName == archive_) continue;
    const std::string id_other = a.ArchiveName.substr(RepoLockPrefix(repo_).size());
    RepoLockName other;
    // When the id cannot be parsed, `other` is not consulted: every use of it below is behind
    // `known`.
    const bool known = ParseRepoLockId(id_other, &other);
    // A backup is stopped by a prune only; a prune by every other lock,
    // one of a kind it does not know included.
    const bool conflicts = kind_ == LockKind::kPrune || (known && other.kind == LockKind::kPrune);
    if (!conflicts) continue;
    if (LockIsStale(a.ModifyTime, now)) {
      LOG_WARNF("ignoring the stale lock %s (last written %d s ago, more than %d s)",
                TermSafe(a.ArchiveName), now - a.ModifyTime, kLockStaleSeconds);
      continue;
    }
    const std::string what = !known ? "a lock"
                             : other.kind == LockKind::kPrune ? "a prune"
                                                              : "a backup";
    LOG_ERRORF(
        "the repository %s is locked by %s: %s; try again once it has ended (a lock not written "
        "for %d s is stale and ignored; delete it with DeleteArchive if no such run is left)",
        repo_, what, TermSafe(a.ArchiveName), kLockStaleSeconds);
    Release();
    return Status::Busy("the repository " + repo_ + " is locked by " + a.ArchiveName);
  }
  refresher_ = std::thread([this] { RefreshLoop(); });
  return Status::OK();
}

void HeldRepoLock::RefreshLoop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (cv_.wait_for(l, std::chrono::seconds(kLockRefreshSeconds), [this] { return stopping_; })) {
      break;
    }
    // Unlocked during the upload so that Release can set the flag without waiting for the network.
    // A failed write is only logged and is tried again after the next interval.
    l.unlock();
    if (Status st = Write(); !st.ok()) {
      LOG_WARNF("cannot write the lock %s again: %s", archive_, st.message());
    }
    l.lock();
  }
}

void HeldRepoLock::Release() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Never set back to false, so an object serves for one Acquire: a later refresher would end at
    // once.
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined before the delete, since a write still under way could otherwise store the lock again
  // after it was removed.
  if (refresher_.joinable()) refresher_.join();
  ReleaseNow();
}

void HeldRepoLock::ReleaseNow() {
  // The exchange lets just one caller through, so Release after ReleaseNow, or the destructor
  // after Release, deletes nothing twice.
  if (!held_.exchange(false)) return;
  if (Status st = DeleteRepoArchive(cfg_, vault_, archive_); !st.ok()) {
    LOG_WARNF("cannot delete the lock %s: %s", archive_, st.message());
  }
  ::unlink(local_.c_str());
}

int64_t HeldRepoLock::SecondsSinceWritten() const {
  const int64_t w = written_at_.load();
  return w == 0 ? 0 : Now() - w;
}

}  // namespace ostrel
