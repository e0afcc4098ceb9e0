/*
 * Derives a repository's keys and converts content to and from sealed chunks, with the size
 * arithmetic that links the two forms. SealContent and OpenContent loop over the chunk functions,
 * which build the nonce and associated data and leave the cipher to the AES-GCM helpers. Sealing
 * and opening must agree on archive name, index and chunk count, because all three feed the
 * authentication.
 */
#include "backup/encrypted_format.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/goformat.h"

namespace ostrel {

namespace {

// Writes 32 bytes, so *out must already have that size, as RepoKey's members do.
void Derive(const SecretBytes& master, std::string_view label, SecretBytes* out) {
  HmacSha256(master.view(), label, out->data());
}

// Most significant byte first, filled from the end: 258 gives six zero bytes, then 1, then 2.
// Changing this would change the nonces and the associated data, and existing archives would no
// longer open.
std::string Be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return s;
}

std::string Aad(std::string_view archive, int64_t index, bool last) {
  std::string a = "ostrel chunk v1";
  a.push_back('\0');
  a.append(archive);
  a.push_back('\0');
  a += Be64(index);
  a.push_back(last ? '\1' : '\0');
  return a;
}

}  // namespace

RepoKey::RepoKey(const SecretBytes& master) {
  Derive(master, "ostrel data v1", &data_);
  Derive(master, "ostrel nonce v1", &nonce_);
  Derive(master, "ostrel name v1", &name_);
}

int64_t ChunkCount(int64_t plain) {
  // Rounds up, but an empty content still counts as one chunk, so it seals to 28 bytes and has a
  // tag to check.
  return plain <= 0 ? 1 : (plain + kChunkPlain - 1) / kChunkPlain;
}

int64_t SealedSize(int64_t plain) { return plain + ChunkCount(plain) * kChunkOverhead; }

// Estimates the chunk count from the sealed size, then confirms it by sealing the result on paper.
// 28 gives 0. BLKSIZE + 28 suggests two chunks and a plaintext of kChunkPlain, but that seals as
// one chunk of BLKSIZE bytes, so the answer is -1.
int64_t PlainSizeOf(int64_t sealed) {
  if (sealed < kChunkOverhead) return -1;
  const int64_t chunks = (sealed + BLKSIZE - 1) / BLKSIZE;
  const int64_t plain = sealed - chunks * kChunkOverhead;
  return plain >= 0 && SealedSize(plain) == sealed ? plain : -1;
}

std::string SealedContentName(const RepoKey& key, std::string_view etag) {
  unsigned char mac[32];
  HmacSha256(key.name_key().view(), etag, mac);
  return HexOf(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

Status SealChunk(const RepoKey& key, std::string_view archive, std::string_view content_id,
                 int64_t index, int64_t chunks, std::string_view plain, std::string* out) {
  std::string what(content_id);
  what.push_back('\0');
  what += Be64(index);
  unsigned char mac[32];
  HmacSha256(key.nonce_key().view(), what, mac);
  out->append(reinterpret_cast<const char*>(mac), kGcmNonceBytes);
  // Only the first 12 bytes of mac are used as the nonce, the same ones just stored in front of
  // the ciphertext.
  return AesGcmSeal(key.data_key(), mac, Aad(archive, index, index + 1 == chunks), plain, out);
}

Status OpenChunk(const RepoKey& key, std::string_view archive, int64_t index, int64_t chunks,
                 std::string_view sealed, std::string* out) {
  auto damaged = [&](const std::string& why) {
    return Status::Error(Sprintf("%s: chunk %d %s", std::string(archive), index, why));
  };
  if (sealed.size() < static_cast<size_t>(kChunkOverhead)) return damaged("is too short");
  unsigned char nonce[kGcmNonceBytes];
  std::memcpy(nonce, sealed.data(), kGcmNonceBytes);
  Status st = AesGcmOpen(key.data_key(), nonce, Aad(archive, index, index + 1 == chunks),
                         sealed.substr(kGcmNonceBytes), out);
  return st.ok() ? st : damaged(st.message());
}

Status SealContent(const RepoKey& key, std::string_view archive, std::string_view content_id,
                   std::string_view plain, std::string* out) {
  const int64_t chunks = ChunkCount(static_cast<int64_t>(plain.size()));
  out->reserve(out->size() + static_cast<size_t>(SealedSize(static_cast<int64_t>(plain.size()))));
  for (int64_t i = 0; i < chunks; ++i) {
    const size_t at = static_cast<size_t>(i * kChunkPlain);
    if (Status st = SealChunk(key, archive, content_id, i, chunks,
                              plain.substr(std::min(at, plain.size()), kChunkPlain), out);
        !st.ok()) {
      return st;
    }
  }
  return Status::OK();
}

Status OpenContent(const RepoKey& key, std::string_view archive, std::string_view sealed,
                   std::string* out) {
  // A valid size also guarantees that each i * BLKSIZE below lies inside `sealed`; substr shortens
  // the last chunk.
  const int64_t plain = PlainSizeOf(static_cast<int64_t>(sealed.size()));
  if (plain < 0) {
    return Status::Error(Sprintf("%s: %d bytes are no encrypted archive's size",
                                 std::string(archive), static_cast<int64_t>(sealed.size())));
  }
  const int64_t chunks = ChunkCount(plain);
  // Chunks collect here and reach *out only after the last one has authenticated, so a failure
  // leaves *out unchanged.
  std::string text;
  text.reserve(static_cast<size_t>(plain));
  for (int64_t i = 0; i < chunks; ++i) {
    if (Status st = OpenChunk(key, archive, i, chunks,
                              sealed.substr(static_cast<size_t>(i * BLKSIZE), BLKSIZE), &text);
        !st.ok()) {
      OPENSSL_cleanse(text.data(), text.size());
      return st;
    }
  }
  out->append(text);
  return Status::OK();
}

}  // namespace ostrel
