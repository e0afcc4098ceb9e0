#include "base/term_text.h"
#include "local/walked_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace ostrel {

namespace {

const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "another file";
}

Status Became(const std::string& path, const char* what) {
  return Status::Error("open " + path + ": it became " + what + " after the walk, not sent");
}

}  // namespace

Status OpenWalkedFile(const std::string& path, const WalkedId& id, int* fd, struct stat* st) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever. O_NOFOLLOW: a walked regular file that is now a link fails
  // with ELOOP instead of sending whatever the link points at.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (id.known && !id.followsym) flags |= O_NOFOLLOW;
  const int f = open(path.c_str(), flags);
  if (f < 0) {
    const int err = errno;
    if (err == ELOOP && (flags & O_NOFOLLOW) != 0) {
      struct stat now;
      if (lstat(path.c_str(), &now) == 0 && S_ISLNK(now.st_mode)) return Became(path, "a symbolic link");
    }
    return PathError("open", path, err);
  }
  if (fstat(f, st) != 0) {
    const int err = errno;
    close(f);
    return PathError("stat", path, err);
  }
  Status bad;
  if (id.known && !S_ISREG(st->st_mode)) {
    bad = Became(path, Kind(st->st_mode));
  } else if (!S_ISREG(st->st_mode)) {
    bad = Status::Error("open " + path + ": not a regular file");
  } else if (id.known && (st->st_dev != id.dev || st->st_ino != id.ino)) {
    bad = Became(path, "another file");
  }
  if (!bad.ok()) {
    close(f);
    return bad;
  }
  *fd = f;
  return Status::OK();
}

}  // namespace ostrel
