// SealedUpload: the block transform of a data archive of an encrypted
// repository (backup/encrypted_format.h): block n of the archive is chunk n
// of the file, sealed. The ETag of the sealed archive is composed from the
// digests of the blocks this upload sealed; a block an earlier run sent is
// sealed again (the result is the same) only to hash it.
//
// Thread safety: StoredBlock runs on many workers at once; the digests are
// kept under a mutex.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backup/encrypted_format.h"
#include "local/etag.h"
#include "transfer/block_transform.h"

namespace ostrel {

class SealedUpload : public BlockTransform {
 public:
  // `key` outlives the object; `archive` is the data archive's name,
  // `content_etag` the file's content ETag.
  SealedUpload(const RepoKey& key, std::string archive, std::string content_etag)
      : key_(key), archive_(std::move(archive)), etag_(std::move(content_etag)) {}

  int64_t StoredSize(int64_t file_size) const override { return SealedSize(file_size); }
  Status StoredBlock(FileRangeReader* file, int64_t file_size, int64_t block, int64_t length,
                     std::string* out) override;
  Status StoredEtag(const std::string& path, const WalkedId& id, int64_t file_size,
                    std::string* etag) override;

 private:
  Status Seal(FileRangeReader* file, int64_t file_size, int64_t block, std::string* out) const;

  const RepoKey& key_;
  const std::string archive_;
  const std::string etag_;
  std::mutex mu_;
  std::vector<std::optional<BlockDigest>> digests_;
};

}  // namespace ostrel
