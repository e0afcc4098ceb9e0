/*
 * Loops over write because one call may take only part of the data; an interrupted call is
 * retried, other errors end it.
 */
#include "base/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostrel {

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace ostrel
