/*
 * Lets callers treat plain and encrypted repositories alike: a null key selects the plain form in
 * each function, any other key the sealed one. StoredManifest and ManifestOfStored are inverses
 * when given the same key and archive name.
 */
#include "backup/encrypted_repo.h"

#include <openssl/crypto.h>

#include "backup/manifest.h"

namespace ostrel {

std::string RepoDataName(const RepoKey* key, std::string_view repo, std::string_view etag) {
  if (key == nullptr) return DataArchiveName(repo, etag);
  return RepoDataPrefix(repo) + SealedContentName(*key, etag);
}

bool IsRepoDataName(const RepoKey* key, std::string_view name) {
  if (key == nullptr) return IsEtagText(name);
  // HexOf turns the 32-byte HMAC into 64 lower-case digits, so upper case is refused.
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status StoredManifest(const RepoKey* key, std::string_view archive, std::string_view text,
                      std::string* out) {
  // SealContent appends, so *out must start empty; `text` must therefore not be a view of *out.
  out->clear();
  if (key == nullptr) {
    out->assign(text);
    return Status::OK();
  }
  // The nonces of a manifest come from its own text: the same text seals
  // the same way, another text never meets the same nonce.
  unsigned char id[32];
  HmacSha256(key->name_key().view(), text, id);
  return SealContent(*key, archive,
                     "manifest " + HexOf(std::string_view(reinterpret_cast<char*>(id), 32)), text,
                     out);
}

// *stored is replaced only after every chunk has opened; on an error it keeps the sealed bytes.
Status ManifestOfStored(const RepoKey* key, std::string_view archive, std::string* stored) {
  if (key == nullptr) return Status::OK();
  std::string text;
  if (Status st = OpenContent(*key, archive, *stored, &text); !st.ok()) {
    return Status::Error("the encrypted manifest is damaged: " + st.message());
  }
  *stored = std::move(text);
  return Status::OK();
}

}  // namespace ostrel
