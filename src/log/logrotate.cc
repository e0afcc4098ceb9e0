#include "log/logrotate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/syserror.h"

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
  bool Stat(struct stat* st) {
    std::lock_guard<std::mutex> l(mu_);
    return fd_ >= 0 && fstat(fd_, st) == 0;
  }
  bool Size(int64_t* size) {
    struct stat st;
    if (!Stat(&st)) return false;
    *size = st.st_size;
    return true;
  }
  // flock on the file (the rotation of a fixed name, across processes).
  void Lock(int op) {
    std::lock_guard<std::mutex> l(mu_);
    if (fd_ >= 0) (void)::flock(fd_, op);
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

std::shared_ptr<RotateLogger> RotateLogger::OpenFile(std::string path, int64_t size, int64_t keep,
                                                     int level, Status* st) {
  std::shared_ptr<RotateLogger> r(new RotateLogger());
  r->path_ = std::move(path);
  r->size_ = size;
  r->keep_ = keep < 1 ? 1 : keep;
  r->level_ = level;
  int fd = r->OpenPath();
  if (fd < 0) {
    *st = PathError("open", r->path_, errno);
    return nullptr;
  }
  r->SetLogf(fd);
  {
    // A file left full by earlier runs is rotated before this run's first line.
    std::lock_guard<std::mutex> l(r->mu_);
    r->RotatePathIfFull();
  }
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
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int RotateLogger::OpenPath() {
  // O_NONBLOCK: a FIFO at the name must not hang the start; it is refused below.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  (void)fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

void RotateLogger::RotatePathIfFull() {
  struct stat cur;
  if (!logf_ || !logf_->Stat(&cur) || cur.st_size < size_) return;
  std::shared_ptr<File> old = logf_;
  old->Lock(LOCK_EX);
  struct stat named;
  const bool still_ours = ::lstat(path_.c_str(), &named) == 0 && named.st_dev == cur.st_dev &&
                          named.st_ino == cur.st_ino;
  if (still_ours) {
    // path.(keep-1) is the oldest kept: it goes, the others move up one.
    if (keep_ <= 1) {
      (void)::unlink(path_.c_str());
    } else {
      (void)::unlink((path_ + "." + std::to_string(keep_ - 1)).c_str());
      for (int64_t k = keep_ - 2; k >= 1; --k)
        (void)::rename((path_ + "." + std::to_string(k)).c_str(),
                       (path_ + "." + std::to_string(k + 1)).c_str());
      (void)::rename(path_.c_str(), (path_ + ".1").c_str());
    }
  }
  // Otherwise another process has rotated it: this one writes to the new file.
  if (int fd = OpenPath(); fd >= 0) SetLogf(fd);  // on failure the old file stays in use
  old->Lock(LOCK_UN);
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
    if (!path_.empty()) {
      if (lvl < level_) return Status::OK();  // a line not written starts no new file
      RotatePathIfFull();
    } else if (cnt_ % 100 == 0 && logf_ && logf_->Size(&cur) && cur >= size_) {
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
