/*
 * Wraps OpenSSL's key derivation, MAC, random and AES-256-GCM calls, and keeps keys in page-backed
 * buffers that are wiped on release. Scrypt fills a SecretBytes the caller has already sized; the
 * GCM pair checks a key's length before it creates a context. Sealing and opening append to the
 * caller's string and cut it back to its earlier length on failure, so chunks can be gathered in
 * one string.
 */
#include "backup/crypto.h"

#include "base/goformat.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace ostrel {

namespace {

// Rounds up to whole pages, the unit mmap and mlock work in: with 4096-byte pages, 32 gives 4127 /
// 4096 * 4096 = 4096, and 4097 gives 8192.
size_t PageRound(size_t n) {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096;
  return (n + p - 1) / p * p;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace

// An anonymous mapping starts zero-filled, so the buffer reads as zeros until the caller fills it.
// With n = 0 nothing is mapped and data() stays null.
SecretBytes::SecretBytes(size_t n) : size_(n) {
  if (n == 0) return;
  mapped_ = PageRound(n);
  void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not null; a constructor has no Status to return, hence the
  // exception.
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Best effort both: a core dump or the swap never holds the key.
  (void)madvise(p, mapped_, MADV_DONTDUMP);
  (void)mlock(p, mapped_);
  data_ = static_cast<unsigned char*>(p);
}

SecretBytes::~SecretBytes() { Release(); }

SecretBytes::SecretBytes(SecretBytes&& o) noexcept
    : data_(o.data_), size_(o.size_), mapped_(o.mapped_) {
  o.data_ = nullptr;
  o.size_ = 0;
  o.mapped_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // Without this test a self-move would release the key and then copy back the nulls.
  if (this != &o) {
    Release();
    data_ = o.data_;
    size_ = o.size_;
    mapped_ = o.mapped_;
    o.data_ = nullptr;
    o.size_ = 0;
    o.mapped_ = 0;
  }
  return *this;
}

// Wipes the whole mapping, not just size_ bytes, and must do so before munmap makes the address
// invalid. The null test covers empty and moved-from objects.
void SecretBytes::Release() {
  if (data_ == nullptr) return;
  OPENSSL_cleanse(data_, mapped_);
  (void)munlock(data_, mapped_);
  (void)munmap(data_, mapped_);
  data_ = nullptr;
  size_ = 0;
  mapped_ = 0;
}

Status RandomBytes(unsigned char* out, size_t n) {
  // RAND_bytes reports failure as 0 or -1, so only 1 counts as success.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return Status::Error("the system's random generator failed");
  }
  return Status::OK();
}

Status Scrypt(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
              uint32_t p, SecretBytes* out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return Status::Error("scrypt is not available in this OpenSSL");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be dropped before the
  // null check.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return Status::Error("scrypt: out of memory");
  // The array holds pointers, not values: n, r, p and both views must stay alive until
  // EVP_KDF_derive returns.
  OSSL_PARAM params[6];
  params[0] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                                const_cast<char*>(password.data()), password.size());
  params[1] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                                salt.size());
  params[2] = OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n);
  params[3] = OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r);
  params[4] = OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p);
  params[5] = OSSL_PARAM_construct_end();
  const int ok = EVP_KDF_derive(ctx, out->data(), out->size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) {
    return Status::Error(Sprintf("scrypt with N=%d r=%d p=%d failed (parameters out of range or "
                                 "not enough memory)",
                                 static_cast<int64_t>(n), static_cast<int64_t>(r),
                                 static_cast<int64_t>(p)));
  }
  return Status::OK();
}

void HmacSha256(std::string_view key, std::string_view data, unsigned char out[32]) {
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
}

Status AesGcmSeal(const SecretBytes& key, const unsigned char* nonce, std::string_view aad,
                  std::string_view plain, std::string* out) {
  if (key.size() != kGcmKeyBytes) return Status::Error("AES-256-GCM needs a 32-byte key");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The nonce length stays at GCM's default of 12 bytes, which is kGcmNonceBytes. An update with a
  // null output feeds associated data, which has to come before the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      (!aad.empty() &&
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) != 1)) {
    return Status::Error("AES-256-GCM: cannot start the encryption");
  }
  const size_t at = out->size();
  out->resize(at + plain.size() + kGcmTagBytes);
  // Taken after the resize, which may move the buffer; for the same reason `plain` must not point
  // into *out.
  auto* dst = reinterpret_cast<unsigned char*>(out->data() + at);
  int written = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1) {
    out->resize(at);
    return Status::Error("AES-256-GCM: the encryption failed");
  }
  int tail = 0;
  // The tag can be read only after finalising. GCM adds no padding, so the tag sits right behind
  // plain.size() bytes of ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, dst + plain.size()) != 1) {
    out->resize(at);
    return Status::Error("AES-256-GCM: the encryption failed");
  }
  return Status::OK();
}

Status AesGcmOpen(const SecretBytes& key, const unsigned char* nonce, std::string_view aad,
                  std::string_view sealed, std::string* out) {
  if (key.size() != kGcmKeyBytes) return Status::Error("AES-256-GCM needs a 32-byte key");
  if (sealed.size() < kGcmTagBytes) return Status::Error("shorter than its authentication tag");
  const size_t n = sealed.size() - kGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      (!aad.empty() &&
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                         static_cast<int>(aad.size())) != 1)) {
    return Status::Error("AES-256-GCM: cannot start the decryption");
  }
  const size_t at = out->size();
  out->resize(at + n);
  auto* dst = reinterpret_cast<unsigned char*>(out->data() + at);
  int written = 0;
  unsigned char tag[kGcmTagBytes];
  std::memcpy(tag, sealed.data() + n, kGcmTagBytes);
  int tail = 0;
  // The update writes plaintext before anything is verified. EVP_DecryptFinal_ex compares the tag,
  // so the tag must be set first, and dst is unverified until that call returns 1. An empty
  // content skips the update, but its tag is still checked.
  const bool ok =
      (n == 0 || EVP_DecryptUpdate(ctx.get(), dst, &written,
                                   reinterpret_cast<const unsigned char*>(sealed.data()),
                                   static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &tail) == 1;
  if (!ok) {
    // Nothing of what did not authenticate is handed on.
    OPENSSL_cleanse(dst, n);
    out->resize(at);
    return Status::Error("does not authenticate (damaged, or another key)");
  }
  return Status::OK();
}

std::string HexOf(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // The unsigned type keeps c >> 4 within 0..15 for bytes from 0x80 up: 0xaf gives "af".
  for (unsigned char c : bytes) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

// Builds into a local string, so *out keeps its old value on failure. Both cases are accepted:
// "4F" gives 4 * 16 + 15 = 79.
bool FromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string s;
  s.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    s.push_back(static_cast<char>(a * 16 + b));
  }
  *out = std::move(s);
  return true;
}

}  // namespace ostrel
