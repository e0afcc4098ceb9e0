/*
 * Streams one byte range of an open file, with the position kept in the reader and not in the
 * shared descriptor. Open takes the descriptor and size from OpenWalkedFile, and Share gives the
 * same descriptor to a further reader with its own range. SetRange has to come before Read, since
 * a new reader's empty range reads as the end of the stream at once.
 */
#include "local/file_range.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/syserror.h"

namespace ostrel {

Status FileRangeReader::Open(const std::string& path, std::unique_ptr<FileRangeReader>* out,
                             const WalkedId& walked) {
  // Only a regular file has the size an upload announces.
  int fd = -1;
  struct stat st;
  if (Status err = OpenWalkedFile(path, walked, &fd, &st); !err.ok()) return err;
  out->reset(new FileRangeReader(std::make_shared<const OpenFd>(fd), path,
                                 static_cast<int64_t>(st.st_size)));
  return Status::OK();
}

FileRangeReader::OpenFd::~OpenFd() { close(fd); }

FileRangeReader::~FileRangeReader() = default;

std::unique_ptr<FileRangeReader> FileRangeReader::Share() const {
  return std::unique_ptr<FileRangeReader>(new FileRangeReader(file_, path_, size_));
}

Status FileRangeReader::Size(int64_t* size) const {
  *size = size_;
  return Status::OK();
}

void FileRangeReader::SetRange(int64_t offset, int64_t length) {
  pos_ = offset;
  end_ = offset + length;
  // Drops the failure Read keeps, so the same reader can serve a range again after an error.
  read_error_ = Status::OK();
}

Status FileRangeReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (!read_error_.ok()) return read_error_;
  if (pos_ >= end_) return Status::OK();
  const int64_t left = end_ - pos_;
  // With offset 100 and length 50, end_ is 150; at pos_ 140 a request for 64 bytes is cut to 10.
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
