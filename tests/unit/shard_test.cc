// A file's shard is a fixed function of its path (the first 8 bytes of its
// SHA-1, big-endian, modulo N): pinned here by values computed elsewhere,
// so every host and every build puts a file in the same shard.
#include "tree/shard.h"

#include <gtest/gtest.h>

#include "state/appdir.h"

namespace ostrel {
namespace {

TEST(Shard, IsTheSha1PrefixModuloN) {
  struct Case {
    const char* rel;
    uint64_t n, k;
  };
  for (const Case& c : {Case{"a", 4, 0}, Case{"a", 7, 5}, Case{"a", 1000, 108},
                        Case{"d0/f1", 4, 1}, Case{"d0/f1", 1000, 229},
                        Case{"dir/name with space", 4, 2}, Case{"dir/name with space", 7, 5},
                        Case{"anything", 1, 0}}) {
    SCOPED_TRACE(std::string(c.rel) + " of " + std::to_string(c.n));
    EXPECT_EQ(ShardOf(c.rel, c.n), c.k);
    Shard s;
    ASSERT_TRUE(ParseShard(std::to_string(c.k) + "/" + std::to_string(c.n), &s).ok());
    EXPECT_TRUE(s.Holds(c.rel));
  }
  Shard none;
  ASSERT_TRUE(ParseShard("", &none).ok());
  EXPECT_FALSE(none.active());
  EXPECT_TRUE(none.Holds("a"));
}

// A part's lock and state are its own, and the whole tree's names stay as
// they were.
TEST(Shard, PartsHaveStateNamesOfTheirOwn) {
  const lockParam whole{"v", "/d", "/d/", "p/"};
  lockParam s0 = whole, s1 = whole;
  s0.Part = "shard 0/2";
  s1.Part = "shard 1/2";
  EXPECT_EQ(LockFile(whole), StateName("v/dp//d/"));
  EXPECT_NE(LockFile(s0), LockFile(whole));
  EXPECT_NE(LockFile(s0), LockFile(s1));
}

}  // namespace
}  // namespace ostrel
