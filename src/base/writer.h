// Writer: a destination for bytes (the logger's `out`, a test's capture).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or reports why not.
  virtual Status Write(std::string_view data) = 0;
};

// Writes to a file descriptor it does not own (1, 2, or an open log file).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Collects everything written; safe across threads. For tests.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    buf_.append(data);
    return Status::OK();
  }
  std::string str() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    buf_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace ostrel
