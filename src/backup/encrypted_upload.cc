/*
 * Seals a file block by block for upload and computes the ETag of the sealed form. StoredBlock
 * records each block's digest under mu_, and StoredEtag combines those digests, sealing again the
 * blocks that have none. This works because nonces are derived from the content's ETag, so sealing
 * the same data again gives the same bytes.
 */
#include "backup/encrypted_upload.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <memory>

#include "base/goformat.h"

namespace ostrel {

Status SealedUpload::Seal(FileRangeReader* file, int64_t file_size, int64_t block,
                          std::string* out) const {
  const int64_t chunks = ChunkCount(file_size);
  if (block < 0 || block >= chunks) {
    return Status::Error(Sprintf("block %d is past the %d chunks of %s", block, chunks, archive_));
  }
  const int64_t offset = block * kChunkPlain;
  // The last block is shorter; for an empty file the length is 0, the read loop is skipped and one
  // empty chunk is sealed.
  const int64_t length = std::min(kChunkPlain, file_size - offset);
  file->SetRange(offset, length);
  std::string plain(static_cast<size_t>(length), '\0');
  size_t at = 0;
  // Read may return fewer bytes than asked for. Getting 0 before the block is full means the file
  // ended early, which becomes an error below.
  while (at < plain.size()) {
    size_t got = 0;
    if (Status st = file->Read(plain.data() + at, plain.size() - at, &got); !st.ok()) return st;
    if (got == 0) break;
    at += got;
  }
  Status st = at == plain.size()
                  ? SealChunk(key_, archive_, etag_, block, chunks, plain, out)
                  : Status::Error(Sprintf("block %d of %s ended early", block, archive_));
  OPENSSL_cleanse(plain.data(), plain.size());
  return st;
}

Status SealedUpload::StoredBlock(FileRangeReader* file, int64_t file_size, int64_t block,
                                 int64_t length, std::string* out) {
  out->clear();
  out->reserve(static_cast<size_t>(length));
  // Reading and sealing happen before mu_ is taken, so other blocks are not held up.
  if (Status st = Seal(file, file_size, block, out); !st.ok()) return st;
  BlockSha1 sha;
  sha.Update(*out);
  const BlockDigest d = sha.Finish();
  std::lock_guard<std::mutex> l(mu_);
  if (digests_.size() < static_cast<size_t>(ChunkCount(file_size))) {
    digests_.resize(static_cast<size_t>(ChunkCount(file_size)));
  }
  digests_[static_cast<size_t>(block)] = d;
  return Status::OK();
}

Status SealedUpload::StoredEtag(const std::string& path, const WalkedId& id, int64_t file_size,
                                std::string* etag) {
  const int64_t chunks = ChunkCount(file_size);
  std::vector<BlockDigest> all(static_cast<size_t>(chunks));
  std::unique_ptr<FileRangeReader> file;
  for (int64_t b = 0; b < chunks; ++b) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (static_cast<size_t>(b) < digests_.size() && digests_[static_cast<size_t>(b)]) {
        all[static_cast<size_t>(b)] = *digests_[static_cast<size_t>(b)];
        continue;
      }
    }
    // Opened only when a digest is missing, and then reused for later blocks.
    if (!file) {
      if (Status st = FileRangeReader::Open(path, &file, id); !st.ok()) return st;
    }
    std::string block;
    if (Status st = Seal(file.get(), file_size, b, &block); !st.ok()) return st;
    BlockSha1 sha;
    sha.Update(block);
    all[static_cast<size_t>(b)] = sha.Finish();
  }
  *etag = ComposeEtag(SealedSize(file_size), all);
  return Status::OK();
}

}  // namespace ostrel
