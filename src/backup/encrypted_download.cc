/*
 * Turns a sealed file into its plaintext without a second file, one chunk at a time: read,
 * authenticate, hash, write back, and finally truncate. The sizes are compared before any read,
 * and the ETag is compared last, so an error can leave the file partly rewritten.
 */
#include "backup/encrypted_download.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>

#include "base/goformat.h"
#include "base/syserror.h"
#include "local/etag.h"

namespace ostrel {

Status UnsealInPlace(const RepoKey& key, const std::string& archive, int fd, int64_t sealed_size,
                     int64_t plain_size, const std::string& want_etag, std::string* etag) {
  auto damaged = [&](const std::string& why) {
    return Status::Error("the data archive " + archive + " is damaged: " + why);
  };
  if (SealedSize(plain_size) != sealed_size) {
    return damaged(Sprintf("%d bytes, not the %d a content of %d bytes seals to", sealed_size,
                           SealedSize(plain_size), plain_size));
  }
  const int64_t chunks = ChunkCount(plain_size);
  std::string sealed, plain;
  EtagHasher hasher;
  for (int64_t i = 0; i < chunks; ++i) {
    // Reads step by BLKSIZE and writes by kChunkPlain, 28 bytes less. Chunk 0's plaintext ends at
    // BLKSIZE - 28, before chunk 1 begins at BLKSIZE, so ascending order never overwrites unread
    // input.
    const int64_t at = i * BLKSIZE;
    const int64_t len = std::min<int64_t>(BLKSIZE, sealed_size - at);
    sealed.resize(static_cast<size_t>(len));
    int64_t got = 0;
    while (got < len) {
      const ssize_t n = ::pread(fd, sealed.data() + got, static_cast<size_t>(len - got), at + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PathError("read", archive, errno);
      if (n == 0) return damaged("it ends early");
      got += n;
    }
    // OpenChunk appends, so leftovers would be hashed and written again.
    plain.clear();
    if (Status st = OpenChunk(key, archive, i, chunks, sealed, &plain); !st.ok()) {
      return damaged(st.message());
    }
    hasher.Update(plain);
    int64_t put = 0;
    while (put < static_cast<int64_t>(plain.size())) {
      const ssize_t n = ::pwrite(fd, plain.data() + put, plain.size() - static_cast<size_t>(put),
                                 i * kChunkPlain + put);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return PathError("write", archive, errno);
      }
      put += n;
    }
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  // The plaintext is 28 bytes per chunk shorter than the sealed form; this drops the stale sealed
  // tail.
  if (::ftruncate(fd, plain_size) != 0) return PathError("truncate", archive, errno);
  *etag = hasher.Finish();
  if (*etag != want_etag) {
    return damaged(Sprintf("its content has ETag %s, the snapshot names %s", *etag, want_etag));
  }
  return Status::OK();
}

}  // namespace ostrel
