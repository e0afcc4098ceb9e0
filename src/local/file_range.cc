#include "local/file_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/syserror.h"

namespace ostrel {

Status FileRangeReader::Open(const std::string& path, std::unique_ptr<FileRangeReader>* out) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer
  // for ever. Only a regular file has the size an upload announces.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return PathError("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  out->reset(new FileRangeReader(fd, path, static_cast<int64_t>(st.st_size)));
  return Status::OK();
}

FileRangeReader::~FileRangeReader() { close(fd_); }

Status FileRangeReader::Size(int64_t* size) const {
  *size = size_;
  return Status::OK();
}

void FileRangeReader::SetRange(int64_t offset, int64_t length) {
  pos_ = offset;
  end_ = offset + length;
  read_error_ = Status::OK();
}

Status FileRangeReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (!read_error_.ok()) return read_error_;
  if (pos_ >= end_) return Status::OK();
  const int64_t left = end_ - pos_;
  if (static_cast<int64_t>(n) > left) n = static_cast<size_t>(left);
  ssize_t r;
  do {
    r = pread(fd_, buf, n, pos_);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    read_error_ = PathError("read", path_, errno);
    return read_error_;
  }
  if (r == 0) {
    read_error_ = Status::Error("read " + path_ + ": file ended at " + std::to_string(pos_) +
                                " bytes, before the " + std::to_string(end_) +
                                " bytes being sent: it changed during the upload");
    return read_error_;
  }
  pos_ += r;
  *got = static_cast<size_t>(r);
  return Status::OK();
}

}  // namespace ostrel
