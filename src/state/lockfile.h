// Lock files: one empty file per task or archive in LockDir(), so that two
// runs, in any processes, never work on the same directory task or the same
// archive at once.
//
// The owner of a lock holds an exclusive flock(2) on its open lock file for
// as long as it owns the lock. The kernel drops that lock when the process
// ends, however it ends (SIGKILL, a crash, a reboot), so a lock file that
// exists but that no live process holds is stale, and the next run takes it
// over: nobody has to remove lock files by hand.
//
// Releasing removes the file, then closes it. A run that opened the file
// just before the removal may then lock an unlinked file; so a taker checks,
// after its flock succeeded, that the path still names the file it locked,
// and starts over otherwise.
//
// flock and fcntl locks do not see each other on Linux: every lock file is
// locked with flock only, and the descriptor is close-on-exec, so no child
// process inherits a lock.
//
// A directory-level lock and an archive-level lock share the directory and
// the naming (state/appdir.h), so they exclude each other when their names
// coincide. Two takers in one process exclude each other too (a flock
// belongs to an open file, not to a process).
//
// Nothing here logs; the callers log their own messages. Safe from any
// thread; a HeldLock itself is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "state/appdir.h"

namespace ostrel {

// A lock this process owns: its lock file, open and flock'ed. Destroying it
// releases the lock. Movable, not copyable.
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock() { Release(); }
  HeldLock(HeldLock&& o) noexcept;
  HeldLock& operator=(HeldLock&& o) noexcept;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Removes the lock file, then closes it (dropping the flock). Nothing when
  // nothing is held; failures are ignored.
  void Release();

 private:
  friend Status TakeLockFile(const std::string& name, HeldLock* lock);
  int fd_ = -1;
  std::string path_;
};

// Takes the lock named LockFile(params) into *lock (releasing what *lock
// held before). OK when this process now owns it. Otherwise the error:
//   - busy (Status::IsBusy) when a live process (maybe this one) holds the
//     lock: "lock <path>: held by another process";
//   - local when the lock could not be taken at all, e.g. the lock
//     directory cannot be made or written ("mkdir <dir>: permission
//     denied", "open <path>: read-only file system"), or it is not the
//     user's own ("refusing the state directory <dir>: ...", see
//     state/state_dir.h), or the lock file is a symbolic link ("open
//     <path>: too many levels of symbolic links").
// The lock directory and, for a name holding "/", the directories between
// it and the lock file are created first (kStateDirMode less the umask),
// each checked on the way; the lock file is opened without following a
// link.
Status TryToLock(const lockParam& params, HeldLock* lock);
// Releases that lock: lock->Release().
void Unlock(HeldLock* lock);

// The same for the lock named LockArchive(vault, archive).
Status TryToLockArchive(std::string_view vault, std::string_view archive, HeldLock* lock);
void UnLockArchive(HeldLock* lock);

// The lock named `name` in LockDir(): what the two above share.
Status TakeLockFile(const std::string& name, HeldLock* lock);

}  // namespace ostrel
