#include "base/term_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(TermSafe, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain/name.txt", "plain/name.txt"},
      {"", ""},
      {"back\\slash", "back\\slash"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},   // C1 CSI as UTF-8
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},        // U+00A0 is printable
      {"raw\x9b", "raw\\x9b"},                  // a lone 8-bit CSI byte
      {"over\xc0\xaf", "over\\xc0\\xaf"},       // overlong '/'
      {"sur\xed\xa0\x80", "sur\\xed\\xa0\\x80"},  // a surrogate
      {"cut\xe6\x97", "cut\\xe6\\x97"},         // truncated sequence
      // Bidirectional controls reorder what follows: escaped; their
      // neighbours U+2029 and U+206A are not controls of that kind.
      {"txt.\xe2\x80\xae" "exe", "txt.\\u202eexe"},   // U+202E
      {"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TermSafe(c.in), c.want) << c.want;
    EXPECT_EQ(IsTermSafe(c.in), c.in == c.want) << c.want;
  }
}

}  // namespace
}  // namespace ostrel
