/*
 * Appends log lines to a numbered file and moves on to the next number when a periodic size check
 * finds the current file full. Open builds the object and its first file; Output counts each line,
 * may swap in a new File and Logger pair, then writes through the Logger it picked up. Close shuts
 * only the descriptor, so File::Write refuses any later line with an error.
 */
#include "log/logrotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace ostrel::logext {

// The current log file: a Writer that owns its descriptor. Shared by the
// RotateLogger and the inner Logger writing to it; closed by Close() or when
// the last holder lets go.
class RotateLogger::File : public Writer {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() override { Close(); }
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ < 0) return Status::Error("write: file already closed");
    return FdWriter(fd_).Write(data);
  }
  // Asks the file system rather than counting writes, so bytes already in a file reopened with
  // O_APPEND count towards the limit. Fails once the descriptor is closed.
  bool Size(int64_t* size) {
    std::lock_guard<std::mutex> l(mu_);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
    *size = st.st_size;
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::shared_ptr<RotateLogger> RotateLogger::Open(std::string dir, std::string prefix,
                                                 std::string suffix, int64_t size, int64_t idx,
                                                 int level, Status* st) {
  std::shared_ptr<RotateLogger> r(new RotateLogger());
  r->dir_ = std::move(dir);
  r->prefix_ = std::move(prefix);
  r->suffix_ = std::move(suffix);
  r->size_ = size;
  r->idx_ = idx;
  r->level_ = level;
  int fd = r->OpenLogf();
  if (fd < 0) {
    *st = Status::Error("open " + LogName(r->dir_, r->prefix_, r->suffix_, r->idx_) + ": " +
                        std::strerror(errno));
    return nullptr;
  }
  r->SetLogf(fd);
  *st = Status::OK();
  return r;
}

RotateLogger::~RotateLogger() { Close(); }

std::string RotateLogger::LogName(const std::string& dir, const std::string& prefix,
                                  const std::string& suffix, int64_t idx) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The index follows the date with no separator or padding: tm_year 124, tm_mon 2, tm_mday 5 and
  // idx 7 give "202403057".
  return Sprintf("%s/%s%d%02d%02d%d%s", dir, prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 idx, suffix);
}

int RotateLogger::OpenLogf() {
  return ::open(LogName(dir_, prefix_, suffix_, idx_).c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0777);
}

// Output calls this with mu_ held, and mu_ is not recursive, so it must not be locked here.
void RotateLogger::SetLogf(int fd) {
  logf_ = std::make_shared<File>(fd);
  logger_ = std::make_shared<Logger>(logf_, "", FlagStd);
  logger_->SetOutputLevel(level_);
}

Status RotateLogger::Output(std::string_view reqId, int lvl, const Caller& caller,
                            std::string_view s) {
  std::shared_ptr<Logger> inner;
  {
    std::lock_guard<std::mutex> l(mu_);
    cnt_++;
    int64_t cur = 0;
    if (cnt_ % 100 == 0 && logf_ && logf_->Size(&cur) && cur >= size_) {
      idx_++;
      // On failure the current file stays in use (with idx_ advanced).
      if (int fd = OpenLogf(); fd >= 0) SetLogf(fd);  // the old file closes with its last line
    }
    inner = logger_;
  }
  return inner->Output(reqId, lvl, caller, s);
}

void RotateLogger::SetOutputLevel(int lvl) {
  std::lock_guard<std::mutex> l(mu_);
  level_ = lvl;
  if (logger_) logger_->SetOutputLevel(lvl);
}

void RotateLogger::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (logf_) logf_->Close();
}

}  // namespace ostrel::logext
