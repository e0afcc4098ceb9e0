// HeldRepoLock: a run's lock archive in a repository (backup/repo_lock.h)
// from writing it to deleting it, kept fresh by a thread of its own.
//
// Acquire writes the lock, then lists NAME/locks/ and refuses (deleting its
// own lock again) while a lock that conflicts is there and not stale: a
// backup conflicts with a prune lock, a prune with any other lock. Stale
// locks are named in a warning and ignored. While held, the lock is written
// again every kLockRefreshSeconds; Release (and the destructor) stop that
// and delete it. ReleaseNow is for an interrupt: it deletes the lock from
// any thread, once.
//
// Thread safety: Acquire and Release on the owning thread; ReleaseNow and
// SecondsSinceWritten from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "backup/repo_lock.h"
#include "base/status.h"
#include "config/config.h"

namespace ostrel {

class HeldRepoLock {
 public:
  HeldRepoLock(const Config& cfg, std::string vault, std::string repo, LockKind kind);
  ~HeldRepoLock();  // Release()
  HeldRepoLock(const HeldRepoLock&) = delete;
  HeldRepoLock& operator=(const HeldRepoLock&) = delete;

  // Writes the lock and checks the others (see above). A refusal is logged
  // here, naming the lock in the way; so is a failure to write or list.
  Status Acquire();
  void Release();
  void ReleaseNow();

  // Seconds since the lock was last written (0 before Acquire).
  int64_t SecondsSinceWritten() const;
  const std::string& archive() const { return archive_; }

 private:
  Status Write();
  void RefreshLoop();

  const Config& cfg_;
  const std::string vault_, repo_;
  const LockKind kind_;
  std::string archive_;  // NAME/locks/<id>
  std::string local_;    // the lock's body as a local file, for the upload
  std::atomic<int64_t> written_at_{0};
  std::atomic<bool> held_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread refresher_;
};

// The host name (gethostname), "" when it has none.
std::string HostName();

}  // namespace ostrel
