// The encrypted form of a repository's archives (README "Encryption").
//
// RepoKey holds the master key and the keys derived from it, each
// HMAC-SHA256(master, label): "ostrel data v1" encrypts, "ostrel nonce v1"
// makes nonces, "ostrel name v1" names data archives.
//
// An archive's content is cut into chunks of kChunkPlain bytes (the last may
// be shorter; an empty content is one empty chunk). Chunk i is stored as
//   nonce (12) || AES-256-GCM ciphertext || tag (16)
// so a full chunk is exactly one upload block (BLKSIZE) and chunk i is block
// i of the archive. The nonce is the first 12 bytes of
// HMAC-SHA256(nonce key, content id || 0 || be64(i)), where the content id is
// the plaintext's content ETag: the same content always gives the same
// archive, and two different plaintexts never share a nonce. The associated
// data is "ostrel chunk v1" || 0 || archive name || 0 || be64(i) || last
// (1 for the last chunk, else 0): a chunk moved to another archive or
// another place, or an archive cut short, does not authenticate.
//
// Thread safety: a RepoKey is read-only once made; the functions may run on
// many threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backup/crypto.h"
#include "base/status.h"
#include "local/etag.h"

namespace ostrel {

// The format's version, written in every encrypted manifest's header.
inline constexpr int kEncryptionVersion = 1;
inline constexpr int64_t kChunkOverhead = static_cast<int64_t>(kGcmNonceBytes + kGcmTagBytes);
inline constexpr int64_t kChunkPlain = BLKSIZE - kChunkOverhead;

class RepoKey {
 public:
  // Derives the keys of `master` (32 bytes).
  explicit RepoKey(const SecretBytes& master);
  RepoKey(const RepoKey&) = delete;
  RepoKey& operator=(const RepoKey&) = delete;

  const SecretBytes& data_key() const { return data_; }
  const SecretBytes& nonce_key() const { return nonce_; }
  const SecretBytes& name_key() const { return name_; }

 private:
  SecretBytes data_{kGcmKeyBytes};
  SecretBytes nonce_{kGcmKeyBytes};
  SecretBytes name_{kGcmKeyBytes};
};

// Chunks of a content of `plain` bytes (at least 1), and the stored size.
int64_t ChunkCount(int64_t plain);
int64_t SealedSize(int64_t plain);
// The plaintext size of a stored archive of `sealed` bytes; -1 when no
// plaintext size seals to exactly that many bytes.
int64_t PlainSizeOf(int64_t sealed);

// The hex HMAC of a content ETag under the name key: what follows
// NAME/data/ in an encrypted repository.
std::string SealedContentName(const RepoKey& key, std::string_view etag);

// Chunk `index` of `chunks` of the content `content_id` stored as `archive`:
// `plain` sealed and appended to *out.
Status SealChunk(const RepoKey& key, std::string_view archive, std::string_view content_id,
                 int64_t index, int64_t chunks, std::string_view plain, std::string* out);
// The inverse: `sealed` (nonce, ciphertext, tag) opened and appended to
// *out; an error when it does not authenticate as that chunk.
Status OpenChunk(const RepoKey& key, std::string_view archive, int64_t index, int64_t chunks,
                 std::string_view sealed, std::string* out);

// A whole content in memory (a manifest), both ways. OpenContent checks
// every chunk and the chunk count the size implies.
Status SealContent(const RepoKey& key, std::string_view archive, std::string_view content_id,
                   std::string_view plain, std::string* out);
Status OpenContent(const RepoKey& key, std::string_view archive, std::string_view sealed,
                   std::string* out);

}  // namespace ostrel
