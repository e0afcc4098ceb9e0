// The cryptographic primitives of encrypted repositories, on OpenSSL 3:
// AES-256-GCM, scrypt (the EVP_KDF "SCRYPT"), HMAC-SHA256 and random bytes,
// and SecretBytes, the one holder of key material.
//
// SecretBytes lives on pages of its own that are kept out of core dumps
// (MADV_DONTDUMP) and locked in memory where the system allows it, and it is
// cleared (OPENSSL_cleanse) when it goes. Nothing here logs.
//
// Thread safety: the functions keep no state between calls; a SecretBytes is
// read by many threads at once only after it was filled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

inline constexpr size_t kGcmKeyBytes = 32;
inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n);
  ~SecretBytes();
  SecretBytes(SecretBytes&& o) noexcept;
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return data_; }
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  std::string_view view() const {
    return std::string_view(reinterpret_cast<const char*>(data_), size_);
  }

 private:
  void Release();
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

// `n` bytes from the system's generator.
Status RandomBytes(unsigned char* out, size_t n);

// scrypt(password, salt, N, r, p) of out->size() bytes into *out.
Status Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
              uint32_t p, SecretBytes* out);

// HMAC-SHA256 of `data` under `key`: 32 bytes.
void HmacSha256(std::string_view key, std::string_view data, unsigned char out[32]);

// AES-256-GCM with a 12-byte nonce: *out gets the ciphertext followed by the
// 16-byte tag (plain.size() + 16 bytes), appended to what *out holds.
Status AesGcmSeal(const SecretBytes& key, const unsigned char* nonce, std::string_view aad,
                  std::string_view plain, std::string* out);
// The inverse: `sealed` is ciphertext followed by the tag. An error (and
// nothing appended to *out) when the tag does not authenticate.
Status AesGcmOpen(const SecretBytes& key, const unsigned char* nonce, std::string_view aad,
                  std::string_view sealed, std::string* out);

// Lower-case hex of `bytes`, and back (false on an odd length or a non-hex
// character).
std::string HexOf(std::string_view bytes);
bool FromHex(std::string_view hex, std::string* out);

}  // namespace ostrel
