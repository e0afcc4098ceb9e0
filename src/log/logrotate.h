// RotateLogger: writes lines through an inner Logger into a series of files
// named dir/prefix<YYYYMMDD><idx>suffix, starting a new file once the current
// one has reached `size` bytes (checked every 100 lines).
//
// Or, made by OpenFile, into one file of a fixed name, rotated as logrotate
// rotates: once the file has reached `size` bytes (checked when it is opened
// and before each line) it becomes path.1, path.1 becomes path.2 and so on,
// the oldest beyond `keep` files in all is removed, and a new path is
// started. Several processes may log into the same path: the one that
// rotates holds an flock on the old file meanwhile, and one that finds its
// file already renamed by another opens the new path instead of rotating
// again.
//
// Every file is opened O_APPEND|O_NOFOLLOW and created with mode 0600: a log
// holds archive names and paths, and a link planted at its name is refused.
//
// Thread safety: counting and rotation happen under `mu_`; the inner logger's
// own lock guards each line. A file stays open until the last line handed to
// it is written, so a rotation never closes a file under a writer (nor lets
// its descriptor number be reused while a line may still go to it).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "log/logext.h"

namespace ostrel::logext {

class RotateLogger {
 public:
  // Opens the first file, LogName(dir, prefix, suffix, idx).
  static std::shared_ptr<RotateLogger> Open(std::string dir, std::string prefix, std::string suffix,
                                            int64_t size, int64_t idx, int level, Status* st);
  // The fixed-name form (above); fails, naming the path, when the file
  // cannot be opened or is not a regular file.
  static std::shared_ptr<RotateLogger> OpenFile(std::string path, int64_t size, int64_t keep,
                                                int level, Status* st);
  ~RotateLogger();

  static std::string LogName(const std::string& dir, const std::string& prefix,
                             const std::string& suffix, int64_t idx);
  Status Output(std::string_view reqId, int lvl, const Caller& caller, std::string_view s);
  void SetOutputLevel(int lvl);
  void Close();
  Logger& inner() { return *logger_; }
  int64_t idx() const { return idx_; }

 private:
  RotateLogger() = default;
  class File;
  int OpenLogf();
  void SetLogf(int fd);
  // The fixed-name form: opens path_ (a regular file, or -1 with errno set).
  int OpenPath();
  // The fixed-name form: rotates when the current file has reached size_.
  void RotatePathIfFull();

  std::mutex mu_;
  std::string dir_, prefix_, suffix_;
  int64_t size_ = 0;
  std::string path_;  // the fixed-name form; empty for the dated one
  int64_t keep_ = 1;
  uint64_t cnt_ = 0;
  int64_t idx_ = 0;
  std::shared_ptr<File> logf_;
  int level_ = LevelDebug;
  std::shared_ptr<Logger> logger_;
};

}  // namespace ostrel::logext
