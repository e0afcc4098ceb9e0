#include "base/writer.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace ostrel {

namespace {

std::atomic<int> g_marked_stdout{-1};
std::atomic<int> g_stdout_errno{0};  // of the first failed write; 0: none

}  // namespace

void MarkStandardOutput(int fd) { g_marked_stdout.store(fd); }

Status StandardOutputFailure() {
  const int err = g_stdout_errno.load();
  if (err == 0) return Status::OK();
  return Status::Error(std::string("write standard output: ") + std::strerror(err));
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (fd_ == 1 || fd_ == g_marked_stdout.load()) {
        int none = 0;
        g_stdout_errno.compare_exchange_strong(none, err);
      }
      return Status::Error(std::string("write: ") + std::strerror(err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace ostrel
