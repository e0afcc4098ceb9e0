// Writer: a destination for bytes (the logger's `out`, a test's capture).
#pragma once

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

 private:
  int fd_;
};

}  // namespace ostrel
