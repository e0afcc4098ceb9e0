// SHA-1 and SHA-256 through libcrypto's digest functions themselves, not
// through its provider layer: the first provider fetch of a process costs
// some 5 million instructions (the default provider's whole algorithm table
// is built) and, in the statically linked tool, drags every algorithm's
// tables into the binary, each relocated at every start. The assembly is the
// same either way (SHA extensions where the CPU has them).
//
// Thread safety: a Sha1 is used by one thread at a time; the functions keep
// no state.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel {

using Sha1Sum = std::array<unsigned char, 20>;
using Sha256Sum = std::array<unsigned char, 32>;

// A running SHA-1: Update any number of times, then Finish once; Reset
// starts a new digest.
class Sha1 {
 public:
  Sha1() { Reset(); }
  void Reset();
  void Update(const void* data, size_t n);
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Sha1Sum Finish();

 private:
  // libcrypto's SHA_CTX (96 bytes), kept opaque so that this header does not
  // pull in libcrypto's.
  alignas(8) unsigned char ctx_[96];
};

Sha1Sum Sha1Of(const void* data, size_t n);
inline Sha1Sum Sha1Of(std::string_view data) { return Sha1Of(data.data(), data.size()); }
Sha256Sum Sha256Of(std::string_view data);

}  // namespace ostrel
