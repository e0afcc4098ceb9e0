/*
 * Walks paths below a target directory by descriptor, one component at a time, following no
 * symbolic link on the way. Open has to succeed before Parent is called, since Parent starts from
 * the descriptor Open stored. Both classes own their descriptor and close it when destroyed.
 */
#include "tree/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/make_dirs.h"
#include "base/syserror.h"

namespace ostrel {

ParentDir::~ParentDir() {
  if (fd_ >= 0) close(fd_);
}

ParentDir::ParentDir(ParentDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

ParentDir& ParentDir::operator=(ParentDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

BeneathDir::~BeneathDir() {
  if (fd_ >= 0) close(fd_);
}

Status BeneathDir::Open(const std::string& dir, bool create, BeneathDir* out) {
  if (create) {
    if (Status st = MakeDirs(dir); !st.ok()) return st;
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  // The old descriptor is closed only once the new open has worked, so a failure leaves *out as it
  // was.
  if (out->fd_ >= 0) close(out->fd_);
  out->fd_ = fd;
  return Status::OK();
}

Status BeneathDir::Parent(const std::string& rel, bool create, ParentDir* parent,
                          std::string* base) const {
  const size_t last = rel.rfind('/');
  *base = last == std::string::npos ? rel : rel.substr(last + 1);
  // The walk closes each directory it leaves, so it starts from a duplicate and fd_ stays open.
  // For "a/b/c.txt" last is 3: "a" and "b" are opened in turn and *base is "c.txt".
  int fd = dup(fd_);
  if (fd < 0) return Status::Error("dup: " + ErrnoText(errno));
  ParentDir at;
  at.fd_ = fd;
  size_t start = 0;
  while (last != std::string::npos && start < last) {
    size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    int next = openat(at.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means something else made the entry since the first openat; the second one then
      // decides, still refusing a link.
      if (mkdirat(at.fd_, part.c_str(), 0777) != 0 && errno != EEXIST) {
        return PathError("mkdir", rel.substr(0, slash), errno);
      }
      next = openat(at.fd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = errno;
      const std::string upto = rel.substr(0, slash);
      if (e == ENOENT) return Status::NotFound(upto + ": no such directory");
      struct stat st;
      // ENOTDIR can stand for a link as well as a plain file, so the entry itself is examined to
      // name the right cause.
      const bool link = (e == ELOOP || e == ENOTDIR) &&
                        fstatat(at.fd_, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      if (link) return Status::Error(upto + " is a symbolic link: not followed");
      if (e == ENOTDIR) return Status::Error(upto + " is not a directory");
      return PathError("open", upto, e);
    }
    close(at.fd_);
    at.fd_ = next;
  }
  *parent = std::move(at);
  return Status::OK();
}

}  // namespace ostrel
