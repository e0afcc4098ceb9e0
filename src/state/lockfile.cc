#include "state/lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/scope_guard.h"
#include "base/syserror.h"
#include "state/state_dir.h"

namespace ostrel {
namespace {

// Takers that met a release between their open and their check start over;
// so many releases in a row mean the lock is contended all the time.
constexpr int kMaxTakeRounds = 1000;

// A lock file is nobody else's business; it holds nothing.
constexpr mode_t kLockFileMode = 0600;

// Opens (creating) the lock file `base` in its directory `dirfd`, never
// through a symbolic link: the directory is the user's (state/state_dir.h),
// and a link put there all the same is not followed into a file elsewhere.
Status OpenLockFile(int dirfd, const std::string& base, const std::string& path, int* fd) {
  *fd = ::openat(dirfd, base.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kLockFileMode);
  if (*fd < 0) return PathError("open", path, errno);
  return Status::OK();
}

}  // namespace

HeldLock::HeldLock(HeldLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {
  o.path_.clear();
}

HeldLock& HeldLock::operator=(HeldLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

void HeldLock::Release() {
  if (fd_ < 0) return;
  // Removed while still locked: no other run can lock this file and then
  // lose it to our removal (a taker re-checks the path after its flock).
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

Status TakeLockFile(const std::string& name, HeldLock* lock) {
  lock->Release();
  const std::string path = JoinPath({LockDir(), name});
  // A Base64 name holding "/" lies in sub-directories of the lock directory;
  // they are made with it, or the task could never take its lock.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  int dirfd = -1;
  if (Status st = OpenStateDir(dir, /*create=*/true, &dirfd); !st.ok()) return st;
  ScopeGuard close_dir([dirfd] { ::close(dirfd); });
  for (int round = 0; round < kMaxTakeRounds; ++round) {
    int fd = -1;
    if (Status st = OpenLockFile(dirfd, base, path, &fd); !st.ok()) return st;
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) break;
      return PathError("lock", path, err);
    }
    // The owner we waited for may have removed the file between our open
    // and our flock: then we hold a file nobody else will ever look at.
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0) {
      const int err = errno;
      ::close(fd);
      return PathError("stat", path, err);
    }
    if (::fstatat(dirfd, base.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == ENOENT) continue;
      return PathError("stat", path, err);
    }
    if (named.st_dev == mine.st_dev && named.st_ino == mine.st_ino) {
      lock->fd_ = fd;
      lock->path_ = path;
      return Status::OK();
    }
    ::close(fd);
  }
  return Status::Busy("lock " + path + ": held by another process");
}

Status TryToLock(const lockParam& params, HeldLock* lock) {
  return TakeLockFile(LockFile(params), lock);
}

void Unlock(HeldLock* lock) { lock->Release(); }

Status TryToLockArchive(std::string_view vault, std::string_view archive, HeldLock* lock) {
  return TakeLockFile(LockArchive(vault, archive), lock);
}

void UnLockArchive(HeldLock* lock) { lock->Release(); }

}  // namespace ostrel
