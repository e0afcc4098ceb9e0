// ArchiveLocks: the archive-level lock files (see state/lockfile.h) that one
// command run holds at a moment, so that an interrupt can release them
// before the process ends. Without this, an interrupted upload would leave
// its own archive lock behind and every later run of the same upload would
// find it held and give up, so it could never be resumed.
//
// After ReleaseAll (the interrupt) the set refuses every further lock
// without creating a file, so no lock appears between the release and the
// end of the process.
//
// Thread safety: every method may be called from any thread; taking a lock
// and recording it are one step under the set's mutex, so ReleaseAll never
// misses a lock that was taken.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/status.h"
#include "state/appdir.h"
#include "state/lockfile.h"

namespace ostrel {

class ArchiveLocks {
 public:
  // TryToLockArchive(vault, archive), recorded on success. Fails with the
  // lock's error (busy when another run holds it), or "interrupted" after
  // ReleaseAll.
  Status Lock(const std::string& vault, const std::string& archive);
  // UnLockArchive(vault, archive) of a lock this set holds; nothing for one
  // it does not (already released by ReleaseAll).
  void Unlock(const std::string& vault, const std::string& archive);
  // Releases every lock held and refuses later ones.
  void ReleaseAll();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, HeldLock> held_;  // guarded by mu_
  bool closed_ = false;                                            // guarded by mu_
};

// The archive lock of one attempt, released on every way out. With a set,
// through the set; without one (nullptr), directly.
class ArchiveLockGuard {
 public:
  ArchiveLockGuard(ArchiveLocks* set, std::string vault, std::string archive)
      : set_(set), vault_(std::move(vault)), archive_(std::move(archive)) {}
  ~ArchiveLockGuard();
  ArchiveLockGuard(const ArchiveLockGuard&) = delete;
  ArchiveLockGuard& operator=(const ArchiveLockGuard&) = delete;

  // The lock's error, as ArchiveLocks::Lock gives it.
  Status Lock();

 private:
  ArchiveLocks* set_;
  std::string vault_, archive_;
  bool held_ = false;
  HeldLock own_;  // the lock taken without a set
};

// The directory-level lock of one run (TryToLock/Unlock of its lockParam),
// which the interrupt watcher may release from its own thread at any moment.
// Taking the lock and recording it are one step under a mutex, as is the
// release: the file is removed exactly when this run holds it, once, and
// after an interrupt's Release no lock is taken any more. A command makes
// its watcher before Lock and releases (the ScopeGuard of its run) before
// the watcher ends, so no interrupt finds the lock held by nobody who would
// remove it.
//
// Thread safety: every method may be called from any thread.
class DirLockGuard {
 public:
  explicit DirLockGuard(lockParam lp) : lp_(std::move(lp)) {}
  ~DirLockGuard() { Release(); }
  DirLockGuard(const DirLockGuard&) = delete;
  DirLockGuard& operator=(const DirLockGuard&) = delete;

  // TryToLock(lp); its error (busy when another run holds it), or
  // "interrupted" after a Release.
  Status Lock();
  // Unlock(lp) when this guard holds the lock; later Locks fail.
  void Release();

 private:
  const lockParam lp_;
  std::mutex mu_;
  HeldLock lock_;        // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// Logs why a lock could not be taken: `busy_message` when another run holds
// it (st is busy), else "cannot take the lock: " and the lock's error, which
// names the path.
void LogLockFailure(const Status& st, const char* busy_message);

// LogLockFailure, then the run's "lock error".
Status LockFailure(const Status& st, const char* busy_message);

}  // namespace ostrel
