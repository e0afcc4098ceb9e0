// Files below a target directory, made and opened without following any
// link: what a restore writes where the names come from the service.
//
// The target directory is opened once (its own path may hold links: the
// user chose it). Every path below it is taken one component at a time
// with openat(O_NOFOLLOW | O_DIRECTORY) from the directory's descriptor,
// missing directories made with mkdirat (0777 less the umask), so a link
// planted anywhere below the target (to a directory outside it, or a loop)
// stops the path with an error instead of being followed. Names are checked
// first (tree/naming.h: RestorePath): no "." or ".." component reaches here.
//
// Thread safety: a BeneathDir is shared read-only by the run's tasks; each
// ParentDir is one task's.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/status.h"

namespace ostrel {

// An open directory below the target: the parent of one file.
class ParentDir {
 public:
  ParentDir() = default;
  ~ParentDir();
  ParentDir(ParentDir&& o) noexcept;
  ParentDir& operator=(ParentDir&& o) noexcept;
  ParentDir(const ParentDir&) = delete;
  ParentDir& operator=(const ParentDir&) = delete;

  int fd() const { return fd_; }

 private:
  friend class BeneathDir;
  int fd_ = -1;
};

class BeneathDir {
 public:
  // Opens (with `create`: makes first, parents included) the target
  // directory `dir`.
  static Status Open(const std::string& dir, bool create, BeneathDir* out);
  BeneathDir() = default;
  ~BeneathDir();
  BeneathDir(const BeneathDir&) = delete;
  BeneathDir& operator=(const BeneathDir&) = delete;

  // The directory holding `rel` (a path checked by RestorePath) opened into
  // *parent, and the last component in *base. With `create` missing
  // directories are made; without, a missing one is NotFound. A component
  // that is a link or not a directory is an error naming it.
  Status Parent(const std::string& rel, bool create, ParentDir* parent, std::string* base) const;
  // The target directory itself (-1 before Open succeeded).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace ostrel
