// The content hashes the emulator keeps of what it stores: the SHA-1 of every
// kBlkSize block, computed while the bytes stream in, and from those the
// archive ETag the service reports (the block count, little-endian in four
// bytes, then a SHA-1, in URL-safe Base64: the same value the tool's Etag
// computes for the same bytes). Deriving the archive's ETag from the block
// digests spares a second read of the whole archive when a multipart upload
// finishes: each part is one block, hashed as it arrived.
//
// Not thread-safe: one BlockHasher per stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::emu {

// The block size every multipart upload is told to use (BlkSize), and the
// hashing block of the archive ETag.
inline constexpr int64_t kBlkSize = 4194304;

using Sha1Digest = std::array<unsigned char, 20>;

// 40 lower-case hex digits.
std::string HexDigest(const Sha1Digest& d);
// The reverse of HexDigest; false unless `hex` is 40 hex digits.
bool ParseHexDigest(const std::string& hex, Sha1Digest* d);

// SHA-1 of a stream cut into blocks of `block_size` bytes.
class BlockHasher {
 public:
  explicit BlockHasher(int64_t block_size);
  ~BlockHasher();
  BlockHasher(const BlockHasher&) = delete;
  BlockHasher& operator=(const BlockHasher&) = delete;

  void Update(const char* data, size_t n);
  // Ends the stream: one digest per block, the last block possibly short;
  // an empty stream has no block.
  std::vector<Sha1Digest> Finish();
  int64_t size() const { return size_; }

 private:
  struct Ctx;
  const int64_t block_size_;
  std::unique_ptr<Ctx> ctx_;
  int64_t size_ = 0;
  int64_t in_block_ = 0;  // bytes of the current block hashed so far
  std::vector<Sha1Digest> digests_;
};

// The ETag of an archive of `size` bytes whose kBlkSize blocks have the
// SHA-1 digests `blocks` (as BlockHasher gives them): below one block the
// digest is the block's own, from one block on the SHA-1 of the block
// digests in order.
std::string ArchiveEtag(int64_t size, const std::vector<Sha1Digest>& blocks);

// An ETag of the same form and block count as `etag` that names other
// content: its last character (six bits of the digest) is changed. What a
// service that stored something else would answer.
std::string OtherContentEtag(std::string etag);

// SHA-256 of a stream, for comparing stored content in tests and checks.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(const char* data, size_t n);
  // 64 lower-case hex digits; the hasher is spent afterwards.
  std::string FinalHex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace ostrel::emu
