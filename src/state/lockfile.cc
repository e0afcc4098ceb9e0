#include "state/lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/make_dirs.h"
#include "base/syserror.h"

namespace ostrel {
namespace {


Status LockPath(const std::string& name) {
  const std::string dir = LockDir();
  MakeDirs(dir);
  const std::string path = JoinPath({dir, name});
  // A Base64 name holding "/" lies in sub-directories of the lock directory;
  // they must exist or the task could never take its lock.
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && path.compare(0, slash, dir) != 0) {
    MakeDirs(path.substr(0, slash));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  ::close(fd);
  return Status::OK();
}

void RemoveLock(const std::string& name) {
  const std::string path = JoinPath({LockDir(), name});
  ::unlink(path.c_str());
}

}  // namespace

Status TryToLock(const lockParam& params) { return LockPath(LockFile(params)); }

void Unlock(const lockParam& params) { RemoveLock(LockFile(params)); }

Status TryToLockArchive(std::string_view vault, std::string_view archive) {
  return LockPath(LockArchive(vault, archive));
}

void UnLockArchive(std::string_view vault, std::string_view archive) {
  RemoveLock(LockArchive(vault, archive));
}

}  // namespace ostrel
