/*
 * Checks the cryptographic building blocks against published vectors, then the sealed archive
 * format made from them. The vector tests turn hex into bytes, run a primitive and compare the
 * result as hex. The SealedContent tests share a fixed master key and seal patterned content
 * slightly longer than one chunk, so that a second, short chunk takes part. They open it again in
 * memory or in place in a file, and then change the bytes, archive name, key, length or expected
 * ETag to see the opening refused.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>
#include <string>

#include "backup/crypto.h"
#include "backup/encrypted_download.h"
#include "backup/encrypted_format.h"
#include "local/etag.h"

namespace ostrel {
namespace {

// EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a function
// returning a string cannot do.
std::string Unhex(const std::string& h) {
  std::string s;
  EXPECT_TRUE(FromHex(h, &s)) << h;
  return s;
}

SecretBytes KeyOf(const std::string& hex) {
  const std::string raw = Unhex(hex);
  SecretBytes k(raw.size());
  std::memcpy(k.data(), raw.data(), raw.size());
  return k;
}

// The AES-256 cases of McGrew and Viega's GCM test vectors, 96-bit IVs.
TEST(AesGcm, PublishedVectorsBothWays) {
  struct Case {
    const char* key;
    const char* iv;
    const char* plain;
    const char* aad;
    const char* cipher;
    const char* tag;
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e"
       "2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const Case& c : cases) {
    const SecretBytes key = KeyOf(c.key);
    const std::string iv = Unhex(c.iv);
    const auto* nonce = reinterpret_cast<const unsigned char*>(iv.data());
    std::string sealed;
    ASSERT_TRUE(AesGcmSeal(key, nonce, Unhex(c.aad), Unhex(c.plain), &sealed).ok());
    // The sealed form is the ciphertext followed by the 16-byte tag: the 60-byte plaintext of the
    // last case gives 76 bytes.
    EXPECT_EQ(HexOf(sealed), std::string(c.cipher) + c.tag);
    std::string plain;
    ASSERT_TRUE(AesGcmOpen(key, nonce, Unhex(c.aad), sealed, &plain).ok());
    EXPECT_EQ(HexOf(plain), c.plain);
    // Any flipped bit, in the ciphertext, the tag or the associated data,
    // fails and yields nothing.
    for (size_t at = 0; at < sealed.size(); at += 7) {
      // Steps of 7 reach both parts: in the 76-byte case positions 0 to 56 fall in the ciphertext
      // and 63 and 70 in the tag.
      std::string bad = sealed;
      bad[at] ^= 1;
      // Filled beforehand, so a failed open that cleared the output or left partial plaintext in
      // it would show.
      std::string out = "kept";
      EXPECT_FALSE(AesGcmOpen(key, nonce, Unhex(c.aad), bad, &out).ok());
      EXPECT_EQ(out, "kept");
    }
    std::string out;
    EXPECT_FALSE(AesGcmOpen(key, nonce, Unhex(c.aad) + "x", sealed, &out).ok());
  }
}

// RFC 7914, section 12.
TEST(Scrypt, Rfc7914Vectors) {
  struct Case {
    const char* pass;
    const char* salt;
    uint64_t n;
    uint32_t r, p;
    const char* want;
  };
  const Case cases[] = {
      {"password", "NaCl", 1024, 8, 16,
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff1"
       "09279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
      {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d4"
       "9705242a9af9e61e85dc0d651e40dfcf017b45575887"},
  };
  for (const Case& c : cases) {
    // The size of the buffer sets how many bytes are derived. Scrypt works on about 128 * N * r
    // bytes, so the cases need 1 MiB and 16 MiB.
    SecretBytes out(64);
    ASSERT_TRUE(Scrypt(c.pass, c.salt, c.n, c.r, c.p, &out).ok());
    EXPECT_EQ(HexOf(out.view()), c.want);
  }
  SecretBytes out(32);
  EXPECT_FALSE(Scrypt("p", "s", 1000, 8, 1, &out).ok());  // N not a power of two
}

// RFC 4231, test case 2.
TEST(HmacSha256, Rfc4231Vector) {
  unsigned char mac[32];
  HmacSha256("Jefe", "what do ya want for nothing?", mac);
  EXPECT_EQ(HexOf(std::string_view(reinterpret_cast<char*>(mac), 32)),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(SecretBytes, MovesAndKeepsItsBytes) {
  SecretBytes a(32);
  std::memset(a.data(), 7, 32);
  SecretBytes b(std::move(a));
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(b.data()[31], 7);
}

// key_ is a pointer so that it can be built in the constructor's body, after master_ has been
// filled; built earlier, it would not come from the 0x42 bytes.
class SealedContent : public ::testing::Test {
 protected:
  SealedContent() : master_(32) {
    std::memset(master_.data(), 0x42, 32);
    key_ = std::make_unique<RepoKey>(master_);
  }
  SecretBytes master_;
  std::unique_ptr<RepoKey> key_;
};

TEST_F(SealedContent, SizesFitUploadBlocks) {
  struct Case {
    int64_t plain, chunks;
  };
  // Empty content still takes one chunk. 3 * BLKSIZE takes four, because a chunk of BLKSIZE sealed
  // bytes carries kChunkOverhead fewer bytes of content.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{kChunkPlain, 1}, Case{kChunkPlain + 1, 2},
                       Case{3 * kChunkPlain, 3}, Case{3 * BLKSIZE, 4}}) {
    EXPECT_EQ(ChunkCount(c.plain), c.chunks) << c.plain;
    EXPECT_EQ(SealedSize(c.plain), c.plain + c.chunks * kChunkOverhead);
    EXPECT_EQ(PlainSizeOf(SealedSize(c.plain)), c.plain);
  }
  EXPECT_EQ(SealedSize(kChunkPlain), BLKSIZE);
  EXPECT_EQ(PlainSizeOf(BLKSIZE + 10), -1);  // a chunk too short for its nonce and tag
  EXPECT_EQ(PlainSizeOf(5), -1);
}

TEST_F(SealedContent, RoundTripsDeterministicallyAndRefusesTampering) {
  std::string plain(static_cast<size_t>(kChunkPlain + 1000), '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 31 + 7);
  std::string a, b;
  ASSERT_TRUE(SealContent(*key_, "r/data/x", "etag1", plain, &a).ok());
  ASSERT_TRUE(SealContent(*key_, "r/data/x", "etag1", plain, &b).ok());
  EXPECT_EQ(a, b);  // same content, same archive
  ASSERT_EQ(static_cast<int64_t>(a.size()), SealedSize(static_cast<int64_t>(plain.size())));
  EXPECT_EQ(a.find(plain.substr(5000, 16)), std::string::npos);
  std::string back;
  ASSERT_TRUE(OpenContent(*key_, "r/data/x", a, &back).ok());
  EXPECT_EQ(back, plain);

  // Another content id never reuses a nonce.
  std::string c;
  ASSERT_TRUE(SealContent(*key_, "r/data/x", "etag2", plain, &c).ok());
  // A chunk begins with its nonce, so these compare the first nonce under two content ids, then
  // the nonces of the first two chunks of one archive.
  EXPECT_NE(a.substr(0, kGcmNonceBytes), c.substr(0, kGcmNonceBytes));
  EXPECT_NE(a.substr(BLKSIZE, kGcmNonceBytes), a.substr(0, kGcmNonceBytes));

  std::string out;
  std::string flipped = a;
  // Lands in the second chunk, past its nonce. The first chunk is intact, yet its plaintext must
  // not be handed out either, as the check of out at the end shows.
  flipped[BLKSIZE + 40] ^= 0x10;
  EXPECT_FALSE(OpenContent(*key_, "r/data/x", flipped, &out).ok());
  EXPECT_FALSE(OpenContent(*key_, "r/data/y", a, &out).ok());  // moved to another archive
  // What is left is one whole, unaltered chunk, so the loss of the last chunk itself has to be
  // noticed.
  EXPECT_FALSE(OpenContent(*key_, "r/data/x", a.substr(0, BLKSIZE), &out).ok());  // cut short
  // Same bytes and same total length in another order, which a check of the size alone would let
  // through.
  std::string swapped = a.substr(BLKSIZE) + a.substr(0, BLKSIZE);
  EXPECT_FALSE(OpenContent(*key_, "r/data/x", swapped, &out).ok());
  SecretBytes other(32);
  std::memset(other.data(), 0x43, 32);
  EXPECT_FALSE(OpenContent(RepoKey(other), "r/data/x", a, &out).ok());
  EXPECT_TRUE(out.empty());
}

TEST_F(SealedContent, NamesHideTheEtag) {
  const std::string n = SealedContentName(*key_, "AQAAAGZvbw");
  EXPECT_EQ(n.size(), 64u);
  EXPECT_EQ(n, SealedContentName(*key_, "AQAAAGZvbw"));
  EXPECT_NE(n, SealedContentName(*key_, "AQAAAGZvbx"));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// A sealed archive in a temporary file, opened in place as a restore does.
TEST_F(SealedContent, OpensInPlaceOnlyWhatAuthenticates) {
  std::string plain(static_cast<size_t>(kChunkPlain + 5000), '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + 3);
  const std::string path = ::testing::TempDir() + "/sealed_in_place";
  std::string etag;
  {
    const std::string f = ::testing::TempDir() + "/plain_for_etag";
    FILE* fp = fopen(f.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    fwrite(plain.data(), 1, plain.size(), fp);
    fclose(fp);
    // Etag reads a file by its path, so the content is written out first, and fclose has to flush
    // it before this call.
    ASSERT_TRUE(Etag(f, &etag).ok());
    unlink(f.c_str());
  }
  std::string sealed;
  ASSERT_TRUE(SealContent(*key_, "r/data/x", etag, plain, &sealed).ok());
  // Truncates whatever an earlier step left at path and returns the open descriptor, which the
  // caller closes. pwrite leaves the file offset at 0.
  auto write_file = [&](const std::string& bytes) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const int64_t n = static_cast<int64_t>(plain.size());
  int fd = write_file(sealed);
  std::string got;
  ASSERT_TRUE(UnsealInPlace(*key_, "r/data/x", fd, static_cast<int64_t>(sealed.size()), n, etag,
                            &got)
                  .ok());
  EXPECT_EQ(got, etag);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // The plaintext replaces the sealed bytes in the same file, which must also shrink by the
  // overhead of its two chunks.
  ASSERT_EQ(st.st_size, n);
  std::string back(plain.size(), '\0');
  ASSERT_EQ(pread(fd, back.data(), back.size(), 0), n);
  EXPECT_EQ(back, plain);
  close(fd);

  // A flipped byte in the second chunk, the archive under another name, and
  // another content's ETag are each a damaged archive.
  std::string flipped = sealed;
  flipped[BLKSIZE + 100] ^= 1;
  struct Case {
    std::string bytes, name, want;
  };
  // In the third case the bytes and the name are right, so just the comparison with the wanted
  // ETag can refuse it.
  for (const Case& c : {Case{flipped, "r/data/x", etag}, Case{sealed, "r/data/y", etag},
                        Case{sealed, "r/data/x", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}}) {
    fd = write_file(c.bytes);
    Status s = UnsealInPlace(*key_, c.name, fd, static_cast<int64_t>(c.bytes.size()), n, c.want, &got);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.message().find("is damaged"), std::string::npos) << s.message();
    close(fd);
  }
  // A size that is no sealed size of the content.
  fd = write_file(sealed.substr(0, sealed.size() - 1));
  // The size passed agrees with the file, which is one byte short; it does not fit content of n
  // bytes.
  EXPECT_FALSE(UnsealInPlace(*key_, "r/data/x", fd, static_cast<int64_t>(sealed.size()) - 1, n,
                             etag, &got)
                   .ok());
  close(fd);
  unlink(path.c_str());
}

}  // namespace
}  // namespace ostrel
