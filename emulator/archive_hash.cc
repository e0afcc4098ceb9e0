/*
 * Hashes a byte stream with OpenSSL as it arrives, one SHA-1 per block, and builds an archive's
 * ETag from those digests without reading the content again. Update may be called with pieces of
 * any size and Finish closes the last block; its result and the total size then go to ArchiveEtag.
 * SHA-256 is a separate, single running hash. Failing to create a context throws
 * std::runtime_error.
 */
#include "emulator/archive_hash.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "base/base64.h"
#include "local/etag.h"

namespace ostrel::emu {

static_assert(kBlkSize == BLKSIZE, "the emulator's blocks are the tool's ETag blocks");

namespace {

// An EVP SHA-1 context; the library failing to give one is out of memory.
struct EvpCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EvpCtx() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
      throw std::runtime_error("sha1: cannot create a digest context");
    }
  }
  ~EvpCtx() { EVP_MD_CTX_free(ctx); }
  // A context takes no more data after Final until it is initialised again, so Final is followed
  // by this before the next block.
  void Reset() { EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  Sha1Digest Final() {
    Sha1Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &len);
    return d;
  }
};

}  // namespace

struct BlockHasher::Ctx : EvpCtx {};

std::string HexDigest(const Sha1Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(40);
  for (unsigned char c : d) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

bool ParseHexDigest(const std::string& hex, Sha1Digest* d) {
  if (hex.size() != 40) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 20; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*d)[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

BlockHasher::BlockHasher(int64_t block_size) : block_size_(block_size), ctx_(new Ctx) {}
BlockHasher::~BlockHasher() = default;

void BlockHasher::Update(const char* data, size_t n) {
  while (n > 0) {
    // Never crosses a block end. With 4194300 bytes of a 4194304-byte block hashed and n = 10, the
    // first turn takes 4 and stores a digest, the second starts a new block with 6.
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), block_size_ - in_block_));
    ctx_->Update(data, take);
    data += take;
    n -= take;
    size_ += static_cast<int64_t>(take);
    in_block_ += static_cast<int64_t>(take);
    if (in_block_ == block_size_) {
      digests_.push_back(ctx_->Final());
      ctx_->Reset();
      in_block_ = 0;
    }
  }
}

std::vector<Sha1Digest> BlockHasher::Finish() {
  // A stream that ends on a block boundary has its last digest already, so no empty block is
  // added.
  if (in_block_ > 0) {
    digests_.push_back(ctx_->Final());
    ctx_->Reset();
    in_block_ = 0;
  }
  return std::move(digests_);
}

std::string ArchiveEtag(int64_t size, const std::vector<Sha1Digest>& blocks) {
  // Rounded up: 0 bytes give 0, 4194304 give 1 and 4194305 give 2, stored as 02 00 00 00.
  const uint32_t count = static_cast<uint32_t>((size + kBlkSize - 1) / kBlkSize);
  std::string raw;
  raw.reserve(24);
  for (int i = 0; i < 4; ++i) raw.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
  Sha1Digest digest;
  // A full single block does not come here: at exactly 4194304 bytes the digest is the SHA-1 of
  // the block's SHA-1.
  if (size < kBlkSize && blocks.size() == 1) {
    digest = blocks[0];  // one pass over the whole content
  } else {
    EvpCtx outer;  // also the SHA-1 of no bytes for an empty archive
    for (const auto& b : blocks) outer.Update(b.data(), b.size());
    digest = outer.Final();
  }
  raw.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  // 4 + 20 bytes make 32 Base64 characters with no padding.
  return Base64Url(raw);
}

std::string OtherContentEtag(std::string etag) {
  if (etag.empty()) return "A";
  etag.back() = etag.back() == 'A' ? 'B' : 'A';
  return etag;
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256: cannot create a digest context");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(const char* data, size_t n) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

std::string Sha256Hasher::FinalHex() {
  unsigned char d[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s.push_back(kHex[d[i] >> 4]);
    s.push_back(kHex[d[i] & 15]);
  }
  return s;
}

}  // namespace ostrel::emu
