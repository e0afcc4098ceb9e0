// The snapshot manifest: every entry round-trips byte for byte, bad lines
// are refused with the key named, ids sort by time, the cache stays private.
#include "backup/manifest.h"
#include "base/utf8.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel {
namespace {

// Returns a header whose values the other tests build on: the id's last eight digits and the
// version are edited as text, and the counts must fit the entries that follow it in a whole
// manifest.
SnapshotHeader SampleHeader() {
  SnapshotHeader h;
  h.id = "2027-01-03T14-32-07Z-3f9a1c2e";
  h.time = "2027-01-03T14:32:07Z";
  // The seconds part, 1798986727, is the same instant as `id` and `time`. The full value has 19
  // digits, far above 2^53, so a JSON number that passed through a double would come back changed
  // and fail the round trip.
  h.time_ns = 1798986727123456789;
  h.host = "web1";
  h.user = "root";
  h.paths = {"/srv/www"};
  h.tags = {"nightly", "web"};
  h.complete = false;
  // WholeManifestChecksItsShape puts one directory and one 5-byte file behind this header, so the
  // counts here and the entries there must change together.
  h.entries = 2;
  h.files = 1;
  h.dirs = 1;
  h.bytes = 5;
  h.unreadable = 1;
  return h;
}

// Uses EXPECT and not ASSERT, so one run reports each field that differs instead of stopping at
// the first.
void ExpectSameEntry(const SnapshotEntry& a, const SnapshotEntry& b) {
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.gid, b.gid);
  EXPECT_EQ(a.user, b.user);
  EXPECT_EQ(a.group, b.group);
  EXPECT_EQ(a.mtime_ns, b.mtime_ns);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.etag, b.etag);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.sparse, b.sparse);
}

// Has the form the decoder accepts as a content ETag, unlike "../../x" below. As a char array it
// cannot be joined to a string literal with +, which is why it is wrapped in or copied to a
// std::string where lines are built.
const char kEtag[] = "AQAAAKqcX8Kl7GzHKxNM8cDm3qXbjQ1r";

TEST(ManifestTest, HeaderRoundTripsInTheDocumentedForm) {
  const SnapshotHeader h = SampleHeader();
  const std::string line = EncodeHeader(h);
  // Comparing the whole line pins the key order, the lack of spaces and the closing line break,
  // and shows that `complete` is written even when false.
  EXPECT_EQ(line,
            "{\"format\":\"ostrelmgr-snapshot\",\"version\":1,\"id\":\"2027-01-03T14-32-07Z-3f9a1c2e\","
            "\"time\":\"2027-01-03T14:32:07Z\",\"time_ns\":1798986727123456789,\"host\":\"web1\","
            "\"user\":\"root\",\"paths\":[\"/srv/www\"],\"tags\":[\"nightly\",\"web\"],"
            "\"complete\":false,\"entries\":2,\"files\":1,\"dirs\":1,\"bytes\":5,\"unreadable\":1}\n");
  SnapshotHeader got;
  ASSERT_TRUE(DecodeHeader(line, &got).ok());
  EXPECT_EQ(got.id, h.id);
  EXPECT_EQ(got.time_ns, h.time_ns);
  EXPECT_EQ(got.paths, h.paths);
  EXPECT_EQ(got.tags, h.tags);
  EXPECT_FALSE(got.complete);
  EXPECT_EQ(got.unreadable, 1u);
}

TEST(ManifestTest, EveryEntryTypeRoundTripsAndWritesOnlyItsKeys) {
  // Packs the awkward values into one file: a line break in the path that JSON must escape, a
  // set-user-ID mode, a time before 1970 and the sparse mark. Octal 04755 is 2048 + 448 + 40 + 5,
  // hence the decimal 2541 in the expected line.
  SnapshotEntry file{"a/b c\nd", EntryType::kFile, 04755, 1000, 1000, "alice", "staff",
                     -1234567890123, 9, kEtag, "", true, ""};
  SnapshotEntry empty{"empty", EntryType::kFile, 0, 0, 0, "", "", 0, 0, "", "", false, ""};
  SnapshotEntry dir{".", EntryType::kDir, 0700, 0, 0, "root", "root", 5, 0, "", "", false, ""};
  // A symlink target is free text and may be absolute or hold "..", because it is kept as found. A
  // hard link's target, as in the next entry, names another path in the snapshot and so must be
  // relative.
  SnapshotEntry link{"l", EntryType::kSymlink, 0777, 0, 0, "", "", 5, 0, "", "/abs/../x", false, ""};
  SnapshotEntry hard{"h", EntryType::kHardlink, 0644, 0, 0, "", "", 5, 0, "", "a/b c\nd", false, ""};
  // 4294967295 is the largest uid the decoder takes, so a reader using signed 32-bit numbers would
  // fail here.
  SnapshotEntry fifo{"f", EntryType::kFifo, 0600, 4294967295u, 7, "", "", 5, 0, "", "", false, ""};
  // A name that is not UTF-8 and a link to one.
  SnapshotEntry raw{"bad\xff\xfe/x\x80", EntryType::kFile, 0644, 0, 0, "", "", 1, 1, kEtag, "", false, ""};
  // The bytes c0 af are an overlong form of '/', which is not valid UTF-8, so the target has to
  // travel as `target_b64`.
  SnapshotEntry rawlink{"r", EntryType::kSymlink, 0777, 0, 0, "", "", 1, 0, "", "t\xc0\xaf", false, ""};

  const std::string file_line = EncodeEntry(file);
  EXPECT_EQ(file_line,
            "{\"path\":\"a/b c\\nd\",\"type\":\"file\",\"mode\":2541,\"uid\":1000,\"gid\":1000,"
            "\"user\":\"alice\",\"group\":\"staff\",\"mtime_ns\":-1234567890123,\"size\":9,"
            "\"etag\":\"" + std::string(kEtag) + "\",\"sparse\":true}\n");
  // An empty file has no content to point at, and the decoder refuses an ETag beside size 0, so
  // the encoder must leave the key out.
  EXPECT_EQ(EncodeEntry(empty).find("etag"), std::string::npos);
  EXPECT_EQ(EncodeEntry(dir).find("size"), std::string::npos);
  // The raw bytes go three at a time: "bad" gives YmFk, ff fe '/' gives //4v, and 'x' 80 gives
  // eIA= with one pad character.
  EXPECT_NE(EncodeEntry(raw).find("\"path_b64\":\"YmFk//4veIA=\""), std::string::npos);
  // The closing quote in the search text matters: without it `path_b64` would match as well.
  EXPECT_EQ(EncodeEntry(raw).find("\"path\""), std::string::npos);
  EXPECT_NE(EncodeEntry(rawlink).find("\"target_b64\""), std::string::npos);

  for (const SnapshotEntry& e : {file, empty, dir, link, hard, fifo, raw, rawlink}) {
    // A fresh entry for each round, so a key the encoder left out must come back as empty or zero
    // and cannot be filled by the round before.
    SnapshotEntry got;
    const Status st = DecodeEntry(EncodeEntry(e), &got);
    ASSERT_TRUE(st.ok()) << st.message() << " for " << EncodeEntry(e);
    ExpectSameEntry(got, e);
  }
}

TEST(ManifestTest, BadLinesAreRefusedNamingTheKey) {
  const std::string e = kEtag;
  struct Case {
    std::string line, error;
  };
  // Past the first two, each line spoils one thing in an otherwise valid entry, so the error can
  // only come from that. Numbers sit one past their limit: mode 4096 after 07777, gid 2^32,
  // mtime_ns 2^63. The line with both path keys names the same file twice, since YQ== is "a", and
  // is still refused.
  const std::vector<Case> cases = {
      {"not json", "manifest entry: not valid JSON"},
      {"[1]", "manifest entry: not a JSON object"},
      {R"({"type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"path\" is missing"},
      {R"({"path":"a","path_b64":"YQ==","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "must not both be given"},
      {R"({"path_b64":"*","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"path_b64\" is not standard Base64"},
      {R"({"path":"../x","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"path\" is not a relative path"},
      {R"({"path":"/etc","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"path\" is not a relative path"},
      {R"({"path":"a//b","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"path\" is not a relative path"},
      {R"({"path":"a","type":"socket","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"type\" is not one of"},
      {R"({"path":"a","type":"dir","mode":4096,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"mode\" must be an integer in 0..4095"},
      {R"({"path":"a","type":"dir","mode":1.5,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"mode\" must be an integer"},
      {R"({"path":"a","type":"dir","mode":"644","uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"mode\" must be an integer"},
      {R"({"path":"a","type":"dir","mode":0,"uid":-1,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"uid\" must be an integer in 0..4294967295"},
      {R"({"path":"a","type":"dir","mode":0,"uid":0,"gid":4294967296,"user":"","group":"","mtime_ns":0})",
       "\"gid\" must be an integer"},
      {R"({"path":"a","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":9223372036854775808})",
       "\"mtime_ns\" must be an integer"},
      {R"({"path":"a","type":"file","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"size\" is missing"},
      {R"({"path":"a","type":"file","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"size":-1})",
       "\"size\" must be a non-negative integer"},
      {R"({"path":"a","type":"file","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"size":3})",
       "\"etag\" is missing"},
      {R"({"path":"a","type":"file","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"size":3,"etag":"../../x"})",
       "\"etag\" is not a content ETag"},
      {R"({"path":"a","type":"file","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"size":0,"etag":")" +
           e + "\"}",
       "\"etag\" must not be given for an empty file"},
      {R"({"path":"a","type":"symlink","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0})",
       "\"target\" is missing"},
      {R"({"path":"a","type":"hardlink","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"target":"../b"})",
       "\"target\" is not a relative path"},
      {R"({"path":"a","type":"symlink","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"target":""})",
       "\"target\" must be a non-empty text"},
  };
  for (const Case& c : cases) {
    SnapshotEntry got;
    const Status st = DecodeEntry(c.line, &got);
    EXPECT_FALSE(st.ok()) << c.line;
    // `error` is only a part of the message, enough to show which key was blamed and why.
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message() << " for " << c.line;
  }
  // Keys a reader does not know are ignored.
  SnapshotEntry got;
  // The unknown key holds a nested object, so skipping it must cover a whole value and not just a
  // plain number or text.
  EXPECT_TRUE(DecodeEntry(R"({"path":"a","type":"dir","mode":0,"uid":0,"gid":0,"user":"","group":"","mtime_ns":0,"xattrs":{"k":1}})",
                          &got)
                  .ok());
}

TEST(ManifestTest, HeaderOfANewerVersionOrAnotherFormatIsRefused) {
  std::string line = EncodeHeader(SampleHeader());
  SnapshotHeader got;
  std::string newer = line;
  // The 11 characters replaced are the key with its quotes, the colon and the digit, which leaves
  // the rest of the line valid JSON.
  newer.replace(newer.find("\"version\":1"), 11, "\"version\":2");
  Status st = DecodeHeader(newer, &got);
  EXPECT_EQ(st.message(), "manifest header: version 2 is newer than this program reads (1)");
  std::string other = line;
  other.replace(other.find("ostrelmgr-snapshot"), 18, "something-else-xx");
  EXPECT_NE(DecodeHeader(other, &got).message().find("\"format\" must be"), std::string::npos);
  std::string bad_id = line;
  // Only the case of the hex digits changes. Upper case is refused so that one snapshot cannot be
  // spelled as two different ids.
  bad_id.replace(bad_id.find("3f9a1c2e"), 8, "3F9A1C2E");
  EXPECT_NE(DecodeHeader(bad_id, &got).message().find("\"id\" is not a snapshot id"),
            std::string::npos);
}

TEST(ManifestTest, WholeManifestChecksItsShape) {
  SnapshotHeader h = SampleHeader();
  SnapshotEntry root{".", EntryType::kDir, 0755, 0, 0, "", "", 1, 0, "", "", false, ""};
  SnapshotEntry file{"x", EntryType::kFile, 0644, 0, 0, "", "", 1, 5, kEtag, "", false, ""};
  const std::string text = EncodeHeader(h) + EncodeEntry(root) + EncodeEntry(file);
  SnapshotHeader got;
  std::vector<SnapshotEntry> entries;
  ASSERT_TRUE(DecodeManifest(text, &got, &entries).ok());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].path, "x");

  // Dropping the last byte leaves complete JSON on the final line, so only the missing line break
  // can show that the text was cut short.
  EXPECT_NE(DecodeManifest(text.substr(0, text.size() - 1), &got, &entries).message().find("line break"),
            std::string::npos);
  // The cut falls on a line boundary here, so each line decodes and only the count in the header,
  // 2 against 1, gives the loss away.
  EXPECT_NE(DecodeManifest(EncodeHeader(h) + EncodeEntry(root), &got, &entries)
                .message()
                .find("the header counts 2 entries, the manifest holds 1"),
            std::string::npos);
  EXPECT_EQ(DecodeManifest(EncodeHeader(h) + "\n" + EncodeEntry(root), &got, &entries).message(),
            "line 2: manifest entry: not valid JSON");
}

TEST(ManifestTest, IdsSortByTimeAndHaveOneForm) {
  EXPECT_EQ(SnapshotIdAt(1798986727, 0x3f9a1c2e), "2027-01-03T14-32-07Z-3f9a1c2e");
  // The number is padded to eight hex digits. Fixed widths are what make plain text order equal
  // time order.
  EXPECT_EQ(SnapshotIdAt(0, 1), "1970-01-01T00-00-00Z-00000001");
  const std::string a = NewSnapshotId(1798986727), b = NewSnapshotId(1798986728);
  EXPECT_TRUE(IsSnapshotId(a));
  EXPECT_LT(a, b);
  // Within one second the millisecond orders them, whatever the random bits.
  for (int i = 0; i < 50; ++i) {
    // Repeated because part of the id is random: a generator that ignored the millisecond could
    // pass a single comparison by luck.
    EXPECT_LT(NewSnapshotId(1798986727, 5), NewSnapshotId(1798986727, 6));
    EXPECT_LT(NewSnapshotId(1798986727, 998), NewSnapshotId(1798986727, 999));
  }
  // The date, the time and the dash take 21 characters, so the next three are the millisecond in
  // hex: 999 is 3e7. Three digits hold up to 4095, which leaves five for the random part.
  EXPECT_EQ(NewSnapshotId(1798986727, 999).substr(21, 3), "3e7");
  // Ids become file names in the cache and the last element of archive names, so anything off the
  // exact form must fail, including one digit too few, a non-hex letter and a leading "..".
  for (const char* bad : {"", "2027-01-03T14-32-07Z", "2027-01-03T14:32:07Z-3f9a1c2e",
                          "2027-01-03T14-32-07Z-3f9a1c2", "../03T14-32-07Z-3f9a1c2e",
                          "2027-01-03T14-32-07Z-3f9a1c2g"}) {
    EXPECT_FALSE(IsSnapshotId(bad)) << bad;
  }
}

TEST(ManifestTest, Utf8AndRepoNameRules) {
  // One sample for each length: empty, then sequences of one, two, three and four bytes.
  for (const char* good : {"", "abc", "\xc3\xa9", "\xe2\x9c\x93", "\xf0\x9f\x98\x80"}) {
    EXPECT_TRUE(ValidUtf8(good)) << good;
  }
  // Lone continuation, overlong '/', a surrogate, beyond U+10FFFF, cut short.
  for (const char* bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x9c"}) {
    EXPECT_FALSE(ValidUtf8(bad));
  }
  for (const char* good : {"backup", "hosts/web1", "a.b_c-d"}) EXPECT_TRUE(CheckRepoName(good).ok());
  // Dots are fine inside an element, as in "a.b_c-d" above, but not as a whole element. Empty
  // elements, from a leading, trailing or doubled slash, are refused too.
  for (const char* bad : {"", "/abs", "a/", "a//b", "..", "a/./b", "sp ace", "a\\b"}) {
    EXPECT_FALSE(CheckRepoName(bad).ok()) << bad;
  }
  EXPECT_EQ(DataArchiveName("backup", kEtag), std::string("backup/data/") + kEtag);
  EXPECT_EQ(SnapshotArchiveName("r", "id"), "r/snapshots/id");
  EXPECT_EQ(LockArchiveName("r", "id"), "r/locks/id");
}

TEST(ManifestTest, CacheIsPrivateAndStaysBelowIt) {
  // The process id keeps test runs going on at the same time apart, and the removal clears what an
  // earlier run with the same id left behind.
  const std::string home = ::testing::TempDir() + "manifest_cache_" + std::to_string(getpid());
  std::filesystem::remove_all(home);
  const char* old = std::getenv("HOME");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  const std::string id = "2027-01-03T14-32-07Z-3f9a1c2e";

  std::string text;
  EXPECT_TRUE(ReadCachedManifest("v", "backup", id, &text).IsNotFound());
  ASSERT_TRUE(WriteCachedManifest("v", "hosts/web1", id, "m\n").ok());
  const std::string path = home + "/.ostrel/cache/snapshots/v/hosts/web1/" + id;
  EXPECT_EQ(SnapshotCachePath("v", "hosts/web1", id), path);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home + "/.ostrel/cache/snapshots/v").c_str(), &st), 0);
  // The directory mode is checked as well as the file's, since it is what keeps other users from
  // listing the ids.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(ReadCachedManifest("v", "hosts/web1", id, &text).ok());
  EXPECT_EQ(text, "m\n");
  ASSERT_TRUE(RemoveCachedManifest("v", "hosts/web1", id).ok());
  // Removing a manifest that is already gone counts as success, so callers need not check first.
  EXPECT_TRUE(RemoveCachedManifest("v", "hosts/web1", id).ok());
  EXPECT_TRUE(ReadCachedManifest("v", "hosts/web1", id, &text).IsNotFound());

  // Names that could climb out of the cache are kept as one element.
  for (const char* vault : {"..", ".", "a/../../b", ""}) {
    // The repository name and the id are hostile here too, so each of the three parts must be made
    // harmless on its own.
    const std::string p = SnapshotCachePath(vault, "..", "../../x");
    EXPECT_EQ(p.rfind(home + "/.ostrel/cache/snapshots/", 0), 0u) << p;
    EXPECT_EQ(p.find("/../"), std::string::npos) << p;
  }
  // A link planted in place of a cached manifest is not followed.
  ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0);
  EXPECT_FALSE(ReadCachedManifest("v", "hosts/web1", id, &text).ok());

  // The environment belongs to the whole process, so later tests would otherwise look for their
  // home in a deleted directory.
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace ostrel
