/*
 * Checks one-shot SHA-1 and SHA-256 against known digests, then incremental SHA-1 against the
 * one-shot function. The second test compares only with Sha1Of, so it proves something only while
 * the known vectors hold.
 */
#include "local/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

template <size_t N>
std::string Hex(const std::array<unsigned char, N>& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    // c is unsigned, so the shift stays within 0..15: the byte 0xda gives 'd' here and 'a' on the
    // next line.
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

TEST(DigestTest, KnownVectors) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string in, sha1, sha256;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Sha1Of(c.in)), c.sha1) << c.in.size();
    EXPECT_EQ(Hex(Sha256Of(c.in)), c.sha256) << c.in.size();
  }
}

// Pieces of any size, and a context used again after Reset, give the digest
// of the whole.
TEST(DigestTest, PiecesAndResetGiveTheOneShotDigest) {
  std::string data(3 * 65536 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  Sha1 h;
  h.Update("left over from another digest");
  h.Reset();
  size_t piece = 1;
  // Pieces run 1, 4, 13, 40 and so on, never past 20011, so they end at shifting offsets within
  // the hash's blocks; substr cuts the last one short.
  for (size_t at = 0; at < data.size(); at += piece, piece = piece * 3 % 20011 + 1) {
    h.Update(std::string_view(data).substr(at, piece));
  }
  EXPECT_EQ(h.Finish(), Sha1Of(data));
}

}  // namespace
}  // namespace ostrel
