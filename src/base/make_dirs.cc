/*
 * Makes the directory itself first and climbs to its parents only when one is missing.
 */
#include "base/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/syserror.h"

namespace ostrel {

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Status::OK();
  if (::mkdir(dir.c_str(), mode) == 0) return Status::OK();
  // Saved because the later calls may overwrite errno.
  const int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return PathError("mkdir", dir, ENOTDIR);
  }
  if (err != ENOENT) return PathError("mkdir", dir, err);
  const size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status st = MakeDirs(dir.substr(0, slash), mode); !st.ok()) return st;
  }
  // EEXIST is success here: another process may have been quicker, or "a/b/" was already made as
  // "a/b".
  if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return Status::OK();
  return PathError("mkdir", dir, errno);
}

}  // namespace ostrel
