#include "local/digest.h"

// The low-level digest functions are marked deprecated in favour of the
// provider layer, whose cost is what this file avoids.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <new>

namespace ostrel {

static_assert(sizeof(SHA_CTX) <= sizeof(Sha1{}) && alignof(SHA_CTX) <= 8,
              "Sha1's storage holds an SHA_CTX");

namespace {
SHA_CTX* Ctx(unsigned char* storage) { return std::launder(reinterpret_cast<SHA_CTX*>(storage)); }
}  // namespace

void Sha1::Reset() { SHA1_Init(new (ctx_) SHA_CTX); }

void Sha1::Update(const void* data, size_t n) {
  if (n > 0) SHA1_Update(Ctx(ctx_), data, n);
}

Sha1Sum Sha1::Finish() {
  Sha1Sum out;
  SHA1_Final(out.data(), Ctx(ctx_));
  return out;
}

// Not SHA1() and SHA256(): those one-shots go through the provider layer.
Sha1Sum Sha1Of(const void* data, size_t n) {
  Sha1 h;
  h.Update(data, n);
  return h.Finish();
}

Sha256Sum Sha256Of(std::string_view data) {
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  if (!data.empty()) SHA256_Update(&ctx, data.data(), data.size());
  Sha256Sum out;
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace ostrel
