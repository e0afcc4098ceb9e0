// The ETags of local files a restore has checked or written, kept between
// runs so that a second restore of an unchanged tree reads no file: a file
// whose stamp (local/file_stamp.h: device, inode, size, modification and
// change times) is the one kept with its ETag still has that content.
//
// The entries live in the restore's record store (one LevelDB database per
// target, beside the resume records of its downloads), under keys that no
// resume record can have (they start with a 0x01 byte):
//   key   "\x01" + the file's path
//   value etag|dev|ino|size|mtime.s|mtime.ns|ctime.s|ctime.ns (decimal)
//
// Thread safety: any thread (the store's own rules, state/record_store.h).
#pragma once

#include <string>

#include "local/file_stamp.h"

namespace ostrel {

class RecordStore;

class EtagCache {
 public:
  // `store`: open, or nullptr (nothing kept, nothing found). Not owned.
  explicit EtagCache(RecordStore* store) : store_(store) {}

  // The ETag kept for `path` when its stamp is `now`; "" otherwise.
  std::string Find(const std::string& path, const FileStamp& now) const;
  // Keeps `etag` for `path` with stamp `stamp` (queued; an invalid stamp
  // keeps nothing).
  void Keep(const std::string& path, const FileStamp& stamp, const std::string& etag) const;

 private:
  RecordStore* store_;
};

}  // namespace ostrel
