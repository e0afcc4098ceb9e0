#include "state/db_env.h"

#include <fcntl.h>
#include <leveldb/env.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace ostrel {

namespace {

constexpr int kMostHeldFds = 256;
std::atomic<int> held_fds{0};

leveldb::Status FileError(const std::string& name, int err) {
  return err == ENOENT ? leveldb::Status::NotFound(name, std::strerror(err))
                       : leveldb::Status::IOError(name, std::strerror(err));
}

leveldb::Status PreadAll(int fd, const std::string& name, uint64_t offset, size_t n,
                         leveldb::Slice* result, char* scratch) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, scratch + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      *result = leveldb::Slice(scratch, 0);
      return FileError(name, errno);
    }
    if (r == 0) break;  // the end of the file: a short read, as LevelDB expects
    got += static_cast<size_t>(r);
  }
  *result = leveldb::Slice(scratch, got);
  return leveldb::Status::OK();
}

// A table file read with pread: through a descriptor kept open, or (past
// the limit) one opened for each read.
class PreadFile : public leveldb::RandomAccessFile {
 public:
  PreadFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~PreadFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
      held_fds.fetch_sub(1);
    }
  }
  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    if (fd_ >= 0) return PreadAll(fd_, name_, offset, n, result, scratch);
    const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileError(name_, errno);
    leveldb::Status s = PreadAll(fd, name_, offset, n, result, scratch);
    ::close(fd);
    return s;
  }

 private:
  const std::string name_;
  const int fd_;  // -1: opened per read
};

class TableEnv : public leveldb::EnvWrapper {
 public:
  TableEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FileError(name, errno);
    if (held_fds.fetch_add(1) >= kMostHeldFds) {
      held_fds.fetch_sub(1);
      ::close(fd);
      *result = new PreadFile(name, -1);
    } else {
      *result = new PreadFile(name, fd);
    }
    return leveldb::Status::OK();
  }
};

}  // namespace

leveldb::Env* TableReadEnv() {
  static TableEnv* env = new TableEnv();  // never destroyed: databases may outlive main
  return env;
}

}  // namespace ostrel
