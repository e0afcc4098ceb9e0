// BlockTransform: what a multipart upload stores instead of the file's own
// bytes, block by block (an encrypted repository stores each block sealed).
// The stored archive has StoredSize(file size) bytes in blocks of BLKSIZE;
// block n is made from the file by StoredBlock alone, so any block can be
// sent, resent or resumed on its own, and the same file always gives the
// same blocks. StoredEtag is the ETag the finished archive must have.
//
// Thread safety: StoredBlock runs on the upload's workers, many at once;
// an implementation that keeps state between calls locks it.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "local/file_range.h"

namespace ostrel {

class BlockTransform {
 public:
  virtual ~BlockTransform() = default;
  virtual int64_t StoredSize(int64_t file_size) const = 0;
  // Block `block` (`length` bytes) of the stored archive, made from the file
  // of `file_size` bytes open as `file` (its range is the transform's to set).
  virtual Status StoredBlock(FileRangeReader* file, int64_t file_size, int64_t block,
                             int64_t length, std::string* out) = 0;
  // The ETag of the whole stored archive for the file at `path` (`file_size`
  // bytes, the walk's `id`).
  virtual Status StoredEtag(const std::string& path, const WalkedId& id, int64_t file_size,
                            std::string* etag) = 0;
};

}  // namespace ostrel
