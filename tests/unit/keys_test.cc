/*
 * Tests a master key wrapped under a password, and the reading of password files. A key goes
 * through WrapMasterKey, EncodeKeyFile, DecodeKeyFile and UnwrapMasterKey, and must come back
 * unchanged under the same password and id. Malformed or costly parameters must fail in
 * DecodeKeyFile, which takes no password. The password file is a real temporary one whose mode and
 * content change between reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "backup/keys.h"

namespace ostrel {
namespace {

SecretBytes Secret(const std::string& s) {
  SecretBytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

TEST(KeyFile, WrapsOpensAndRefusesAnotherPasswordOrId) {
  SecretBytes master(32);
  ASSERT_TRUE(RandomBytes(master.data(), 32).ok());
  // A small N keeps the test quick: scrypt needs about 128 * N * r bytes, so with r = 8 this is 16
  // MiB, against 128 MiB at 2^17.
  KeyParams small;
  small.n = 1 << 14;
  KeyFile kf;
  ASSERT_TRUE(WrapMasterKey(master, Secret("correct horse"), "k1", small, &kf).ok());
  const std::string text = EncodeKeyFile(kf);
  EXPECT_EQ(text.find(std::string(master.view())), std::string::npos);
  KeyFile back;
  ASSERT_TRUE(DecodeKeyFile(text, &back).ok());
  SecretBytes got;
  ASSERT_TRUE(UnwrapMasterKey(back, Secret("correct horse"), "k1", &got).ok());
  EXPECT_EQ(got.view(), master.view());
  EXPECT_FALSE(UnwrapMasterKey(back, Secret("correct horsE"), "k1", &got).ok());
  // A key file copied under another id does not open.
  EXPECT_FALSE(UnwrapMasterKey(back, Secret("correct horse"), "k2", &got).ok());
  // Written keys use at least N=2^17, r=8, p=1.
  const KeyParams def;
  EXPECT_GE(def.n, uint64_t{1} << 17);
  EXPECT_EQ(def.r, 8u);
  EXPECT_EQ(def.p, 1u);
}

TEST(KeyFile, RefusesMalformedOrCostlyFiles) {
  SecretBytes master(32);
  KeyParams small;
  small.n = 1 << 14;
  KeyFile kf;
  ASSERT_TRUE(WrapMasterKey(master, Secret("pw"), "k", small, &kf).ok());
  std::string good = EncodeKeyFile(kf);
  // Edits a copy of the good text at the first match, so each case built with it differs from a
  // valid file in one place. The check names a pattern the encoder no longer writes, before
  // replace() throws on npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  KeyFile out;
  for (const std::string& bad :
       {std::string("[]"), std::string("{"), with("\"n\":16384", "\"n\":1073741824"),
        with("\"n\":16384", "\"n\":16383"), with("\"r\":8", "\"r\":80"),
        with("\"r\":8", "\"r\":-8"), with("\"kdf\":\"scrypt\"", "\"kdf\":\"pbkdf2\""),
        with("\"version\":1", "\"version\":2"), with("\"nonce\":\"", "\"nonce\":\"AAAA")}) {
    EXPECT_FALSE(DecodeKeyFile(bad, &out).ok()) << bad;
  }
}

TEST(PasswordFile, OwnerOnlyAndOneTrailingNewlineDropped) {
  char dir[] = "/tmp/pwtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/pw";
  {
    std::ofstream(path) << "s3cret\n";
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  SecretBytes pw;
  ASSERT_TRUE(ReadPasswordFile(path, &pw).ok());
  EXPECT_EQ(pw.view(), "s3cret");
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  Status st = ReadPasswordFile(path, &pw);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("chmod 600"), std::string::npos) << st.message();
  {
    std::ofstream(path, std::ios::trunc) << "\n";
  }
  // Truncating kept the mode 0640 from above; without this reset the mode alone could cause the
  // refusal, and the empty password would go untested.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_FALSE(ReadPasswordFile(path, &pw).ok());  // empty
  EXPECT_FALSE(ReadPasswordFile(dir, &pw).ok());    // not a file
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace ostrel
