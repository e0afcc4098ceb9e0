/*
 * Writes a buffer out in full, and builds on that to replace a file by way of a temporary
 * neighbour.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/syserror.h"

namespace ostrel {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // If 3 of 10 bytes were taken, the next turn writes the other 7.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", tmp, errno);
  Status st = WriteAll(fd, content, tmp);
  // Closes even after a failed write, but the first error is the one reported.
  if (::close(fd) != 0 && st.ok()) st = PathError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = PathError("rename", tmp, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace ostrel
