// TaskEtag: the content ETag of the local file an upload task sends, kept
// for the task's attempts and taken beside the upload; FileNow: the file as
// the task finds it (one stat).
//
// Thread safety: TaskEtag::Get may be called from the task's thread and from
// its pipeline's collector; a mutex orders them.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "local/etag.h"
#include "local/file_stamp.h"

namespace ostrel {

// The file's content ETag for the attempts of one task. Attempts follow each
// other at once (up to 100 of them, e.g. while another run holds the archive
// lock), so the hash of an unchanged file is kept instead of reading a large
// file again for every attempt. Start() hashes on a thread of its own while
// the upload runs; Get() waits for that hash.
//
// A hash the caller already has (the sync walk's) serves the same way while
// the file's stamp is unchanged.
//
// Thread safety: Get may be called from the task's thread and from its
// pipeline's collector; a mutex orders them.
class TaskEtag {
 public:
  explicit TaskEtag(StampedHash known) : known_(std::move(known)) {}
  ~TaskEtag() {
    if (worker_.joinable()) worker_.join();
  }

  // Starts the hash of the file whose status is `sb` (nullptr: it could not
  // be taken). `fd` >= 0: the file as the task opened it, read in place of a
  // new open when the hash is done here and now (a small file); a hash on a
  // thread of its own opens the file itself.
  void Start(const std::string& path, const struct stat* sb, int fd = -1) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    started_ = true;
    const FileStamp now = sb != nullptr ? FileStamp::Of(*sb) : FileStamp();
    // A kept hash that holds, or a small file, is done sooner than a thread
    // starts and ends: a directory of small files would otherwise start one
    // more thread per file.
    if (known_.HoldsFor(now) ||
        (sb != nullptr && S_ISREG(sb->st_mode) && sb->st_size < kHashBesideFrom)) {
      std::string etag;
      async_status_ = EtagUnlessKept(path, now, &known_, &etag, fd);
      return;
    }
    worker_ = std::thread([this, path, now] {
      std::string etag;
      async_status_ = EtagUnlessKept(path, now, &known_, &etag);
    });
  }

  // The ETag of the file, whose stamp is now `now`: the kept hash while it
  // holds, else a new one. A failure of Start's hash is returned once.
  Status Get(const std::string& path, const FileStamp& now, std::string* etag) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    if (started_) {
      started_ = false;
      Status st = std::move(async_status_);
      async_status_ = Status::OK();
      if (!st.ok()) return st;  // already logged by Etag
    }
    // The hash is kept only when the file's stamp can vouch for it later (a
    // file changed in the same clock tick as the hash would not show it).
    return EtagUnlessKept(path, now, &known_, etag);
  }

 private:
  std::mutex mu_;
  // Files from this size on are hashed on a thread of their own.
  static constexpr off_t kHashBesideFrom = 1 << 20;

  std::thread worker_;   // a hash started by Start, until Get joins it
  bool started_ = false;  // Start ran and Get has not taken its result yet
  Status async_status_;  // Start's result; written by the worker before it ends
  StampedHash known_;    // the last hash and the stamp it was taken at
};

// The local file as the task finds it before an attempt: one stat(2).
struct FileNow {
  bool stated = false;
  struct stat sb = {};

  static FileNow Of(const std::string& path) {
    FileNow f;
    f.stated = ::stat(path.c_str(), &f.sb) == 0;
    return f;
  }
  FileStamp stamp() const { return stated ? FileStamp::Of(sb) : FileStamp(); }
  const struct stat* status() const { return stated ? &sb : nullptr; }
};

}  // namespace ostrel
