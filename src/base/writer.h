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

// Standard output: descriptor 1, and the descriptor MarkStandardOutput
// names (the duplicate --json writes to). The first write to it that fails
// is kept for the end of the command (StandardOutputFailure): a result that
// could not be written makes the run fail, whoever wrote it (a result line,
// the logger, a JSON line). Thread-safe.
void MarkStandardOutput(int fd);
// OK while no write to standard output has failed; else why the first did.
Status StandardOutputFailure();

}  // namespace ostrel
