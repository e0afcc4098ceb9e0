#include "state/state_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/make_dirs.h"
#include "base/owner_check.h"
#include "base/syserror.h"
#include "state/appdir.h"

namespace ostrel {
namespace {

constexpr const char* kWhat = "the state directory";

// Opens `name` below `parent` (AT_FDCWD: `name` is AppDir() itself) as a
// directory that must be the user's; `path` is its full name, for the
// messages.
Status OpenChecked(int parent, const std::string& name, const std::string& path, bool create,
                   int* fd, int* open_errno) {
  *fd = -1;
  *open_errno = 0;
  // Two rounds: a directory made here (or by a run beside us) is opened in
  // the second.
  for (int round = 0;; ++round) {
    const int f = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (f >= 0) {
      struct stat st;
      if (::fstat(f, &st) != 0) {
        const int err = errno;
        ::close(f);
        return PathError("stat", path, err);
      }
      if (Status s = CheckOwnedByUser(st, kWhat, path); !s.ok()) {
        ::close(f);
        return s;
      }
      *fd = f;
      return Status::OK();
    }
    const int err = errno;
    *open_errno = err;
    if (err == ENOENT) {
      if (!create || round > 0) return Status::NotFound(PathError("open", path, err).message());
      if (parent == AT_FDCWD) {
        if (Status s = MakeDirs(path, kStateDirMode); !s.ok()) return s;
      } else if (::mkdirat(parent, name.c_str(), kStateDirMode) != 0 && errno != EEXIST) {
        return PathError("mkdir", path, errno);
      }
      continue;
    }
    if (err == ELOOP || err == ENOTDIR) {
      struct stat lst;
      if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
        *open_errno = 0;  // nothing is made through it
        return Status::Error("refusing " + std::string(kWhat) + " " + path +
                             ": it is a symbolic link, and the tool keeps its state only in "
                             "directories of your own; remove the link (rm " + path +
                             "), a directory is made in its place");
      }
    }
    return PathError("open", path, err);
  }
}

bool Below(const std::string& dir, const std::string& top) {
  return dir.size() > top.size() && dir.compare(0, top.size(), top) == 0 && dir[top.size()] == '/';
}

}  // namespace

Status OpenStateDir(const std::string& dir, bool create, int* out) {
  if (out != nullptr) *out = -1;
  const std::string app = AppDir();
  if (dir != app && !Below(dir, app)) {
    if (create) {
      if (Status s = MakeDirs(dir, kStateDirMode); !s.ok()) return s;
    }
    if (out == nullptr) return Status::OK();
    const int f = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (f < 0) {
      if (errno == ENOENT) return Status::NotFound(PathError("open", dir, errno).message());
      return PathError("open", dir, errno);
    }
    *out = f;
    return Status::OK();
  }

  // Something on the way that is no directory (and no link) at all: what
  // MakeDirs says names the directory that cannot be made, and it makes
  // nothing, as its mkdir fails there.
  auto failed = [&](Status s, int open_errno) {
    if (create && open_errno == ENOTDIR) {
      if (Status m = MakeDirs(dir, kStateDirMode); !m.ok()) return m;
    }
    return s;
  };
  int fd = -1;
  int open_errno = 0;
  if (Status s = OpenChecked(AT_FDCWD, app, app, create, &fd, &open_errno); !s.ok())
    return failed(s, open_errno);
  std::string path = app;
  size_t from = app.size();
  while (from < dir.size()) {
    const size_t start = from + 1;  // past the "/"
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    from = end;
    if (end == start) continue;
    const std::string name = dir.substr(start, end - start);
    path += "/";
    path += name;
    int next = -1;
    Status s = OpenChecked(fd, name, path, create, &next, &open_errno);
    ::close(fd);
    if (!s.ok()) return failed(s, open_errno);
    fd = next;
  }
  if (out != nullptr) {
    *out = fd;
  } else {
    ::close(fd);
  }
  return Status::OK();
}

}  // namespace ostrel
