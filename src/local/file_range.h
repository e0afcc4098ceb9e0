// FileRangeReader: a byte range of a local file as a streamed request body.
// It owns its own file descriptor and reads with pread at its own offset, so
// several readers over one file (the blocks of a multipart upload) share no
// file position; it never holds more than the caller's buffer of content.
//
// The range must be there: a file that ends before the range does (it shrank
// since its size was taken) fails the read with a clear error instead of
// letting a short body go out under a longer Content-Length.
//
// Thread safety: one reader serves one transfer on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/body_stream.h"
#include "base/status.h"
#include "local/walked_file.h"

namespace ostrel {

class FileRangeReader : public BodyReader {
 public:
  // Opens `path` for reading (local/walked_file.h: when `walked` is known,
  // only the file the walk saw); the range starts as the empty range at 0.
  static Status Open(const std::string& path, std::unique_ptr<FileRangeReader>* out,
                     const WalkedId& walked = WalkedId());
  ~FileRangeReader() override;
  FileRangeReader(const FileRangeReader&) = delete;
  FileRangeReader& operator=(const FileRangeReader&) = delete;

  // Another reader of the file this one opened (no second open: the same
  // file, whatever its name names meanwhile), with a range of its own
  // starting as the empty range at 0. Readers so made may serve different
  // threads at once (pread shares no position); the file is closed with the
  // last of them.
  std::unique_ptr<FileRangeReader> Share() const;

  // The open file, for reading with pread only; owned by the readers.
  int fd() const { return fd_; }

  // The file's size when it was opened (the status Open took: a file of
  // many small uploads is not asked again).
  Status Size(int64_t* size) const;
  // Reads of this reader yield exactly `length` bytes from `offset`.
  void SetRange(int64_t offset, int64_t length);

  Status Read(char* buf, size_t n, size_t* got) override;

  // The error a Read returned, if any: lets the sender tell a local read
  // failure from a transport failure after the HTTP layer reports either.
  const Status& read_error() const { return read_error_; }

 private:
  // Closes the descriptor with the last reader that shares it.
  struct OpenFd {
    explicit OpenFd(int f) : fd(f) {}
    ~OpenFd();
    OpenFd(const OpenFd&) = delete;
    OpenFd& operator=(const OpenFd&) = delete;
    const int fd;
  };
  FileRangeReader(std::shared_ptr<const OpenFd> file, std::string path, int64_t size)
      : file_(std::move(file)), fd_(file_->fd), path_(std::move(path)), size_(size) {}
  std::shared_ptr<const OpenFd> file_;
  int fd_;
  std::string path_;
  int64_t size_;
  int64_t pos_ = 0;
  int64_t end_ = 0;
  Status read_error_;
};

}  // namespace ostrel
