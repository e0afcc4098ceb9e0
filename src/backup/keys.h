// The keys of an encrypted repository: NAME/keys/<id>, one archive per
// password, each holding the repository's master key wrapped with a key
// derived from that password (README "Encryption"):
//
//   {"version":1,"kdf":"scrypt","n":131072,"r":8,"p":1,
//    "salt":"<base64>","nonce":"<base64>","key":"<base64 ciphertext+tag>",
//    "created":"2027-01-03T14:32:07Z","host":"..."}
//
// The wrapping key is scrypt(password, salt, N, r, p), 32 bytes; the master
// key (32 random bytes) is sealed with AES-256-GCM under it, the associated
// data binding the format and the key's id ("ostrel key v1" 0 id). A key
// file read back is refused unless its parameters are within what we write
// and what a machine can afford (N from 2^14 to 2^22, r * p up to 64), so a
// hostile vault cannot make a run hang or exhaust memory.
//
// The password comes from a file (--password-file, else the file
// OSTREL_PASSWORD_FILE names), which must be a regular file nobody but its
// owner can read; else from the terminal, without echo. It is never taken
// from an argument or a variable's value.
//
// Thread safety: none needed (the command's thread).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypto.h"
#include "backup/encrypted_format.h"
#include "base/status.h"
#include "config/config.h"

namespace ostrel {

struct KeyParams {
  uint64_t n = uint64_t{1} << 17;
  uint32_t r = 8;
  uint32_t p = 1;
};

struct KeyFile {
  int version = 1;
  KeyParams kdf;
  std::string salt;     // raw bytes
  std::string nonce;    // raw bytes, 12
  std::string wrapped;  // the sealed master key: ciphertext and tag
  std::string created;
  std::string host;
};

std::string EncodeKeyFile(const KeyFile& k);
// Strict: every field of the right type, the parameters within bounds.
Status DecodeKeyFile(std::string_view text, KeyFile* out);

// Wraps `master` (32 bytes) for `password` as key `id`.
Status WrapMasterKey(const SecretBytes& master, const SecretBytes& password, const std::string& id,
                     const KeyParams& params, KeyFile* out);
// The master key of `k` (key `id`); an error when the password is not the
// key's.
Status UnwrapMasterKey(const KeyFile& k, const SecretBytes& password, const std::string& id,
                       SecretBytes* master);

// A new key id: 16 hex digits.
std::string NewKeyId();

// The password as described above: `file` when given, else the file
// OSTREL_PASSWORD_FILE names, else the terminal (`prompt` shown; with
// `confirm` asked twice). Trailing "\n" or "\r\n" of a file is not part of
// it; an empty password is refused.
Status ReadPassword(const std::string& file, const std::string& prompt, bool confirm,
                    SecretBytes* out);
// The password in the file `path` (the same checks).
Status ReadPasswordFile(const std::string& path, SecretBytes* out);

std::string RepoKeyPrefix(std::string_view repo);  // "NAME/keys/"

// The repository's keys as listed: ids and archive names.
struct ListedKey {
  std::string id;
  std::string archive;
  std::string hash;
  int64_t size = 0;
};
Status ListRepoKeys(const Config& cfg, const std::string& vault, const std::string& repo,
                    std::vector<ListedKey>* out);

// The repository's master key, opened with `password`: each key archive is
// read (nothing else of the repository) until one opens. *id gets the key
// that opened. An error naming the repository when none does.
Status OpenRepoKey(const Config& cfg, const std::string& vault, const std::string& repo,
                   const std::vector<ListedKey>& keys, const SecretBytes& password,
                   SecretBytes* master, std::string* id);

// Stores `master` wrapped for `password` as a new key of the repository.
Status AddRepoKey(const Config& cfg, const std::string& vault, const std::string& repo,
                  const SecretBytes& master, const SecretBytes& password, std::string* id);

// What a snapshot command needs of the repository's encryption: whether it
// is encrypted (it has a key) and then its keys. `password_file` is the
// command's --password-file. With `create` (Backup --encrypt) a repository
// without keys gets its first one, asked for with confirmation.
struct RepoCrypt {
  bool encrypted = false;
  std::unique_ptr<RepoKey> key;
};
Status OpenRepoCrypt(const Config& cfg, const std::string& vault, const std::string& repo,
                     const std::string& password_file, bool create, RepoCrypt* out);

}  // namespace ostrel
