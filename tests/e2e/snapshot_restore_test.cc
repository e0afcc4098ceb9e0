// RestoreSnapshot and CheckBackup end to end. A repository written by hand
// (data archives stored in the emulator, a manifest encoded here) shows what
// a manifest cannot make the restore do and how damage is found; Backup's
// own snapshots of a tree of every kind of entry come back exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;
using emu::RequestRecord;

constexpr char kId1[] = "2027-01-03T10-00-00Z-00000001";
constexpr char kId2[] = "2027-01-03T11-00-00Z-00000002";

SnapshotEntry Dir(const std::string& path, uint32_t mode = 0755) {
  SnapshotEntry e;
  e.path = path;
  e.type = EntryType::kDir;
  e.mode = mode;
  e.uid = geteuid();
  e.gid = getegid();
  e.mtime_ns = 1000000000000000000;
  return e;
}

SnapshotEntry Link(const std::string& path, EntryType type, const std::string& target) {
  SnapshotEntry e = Dir(path, 0777);
  e.type = type;
  e.target = target;
  return e;
}

class SnapshotRestoreTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    WriteConfig("v", "config.cfg", R"({"threads": 4})");
  }

  // A file entry whose content is stored as its data archive.
  SnapshotEntry File(const std::string& path, const std::string& content) {
    SnapshotEntry e = Dir(path, 0644);
    e.type = EntryType::kFile;
    e.size = content.size();
    if (content.empty()) return e;
    const std::string f = WriteFile("content/" + std::to_string(++stored_), content);
    EXPECT_TRUE(Etag(f, &e.etag).ok());
    EXPECT_TRUE(emulator().StoreArchive("v", "backup/data/" + e.etag, f).ok());
    return e;
  }

  // Stores the manifest of snapshot `id` with `entries`.
  void Snapshot(const std::string& id, const std::vector<SnapshotEntry>& entries) {
    SnapshotHeader h;
    h.id = id;
    h.time = "2027-01-03T10:00:00Z";
    h.host = "h";
    h.user = "u";
    h.paths = {"/src"};
    h.entries = entries.size();
    std::string text = EncodeHeader(h);
    for (const SnapshotEntry& e : entries) text += EncodeEntry(e);
    const std::string f = WriteFile("manifests/" + id, text);
    ASSERT_TRUE(emulator().StoreArchive("v", "backup/snapshots/" + id, f).ok());
  }

  RunResult Restore(const std::string& snapshot, const std::string& dir,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"RestoreSnapshot", "--vault", "v", "--snapshot", snapshot,
                                  "--dir", Path(dir)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The data archives the emulator was asked to send whole.
  std::multiset<std::string> DataReads() {
    std::multiset<std::string> out;
    for (const RequestRecord& r : emulator().requests().All()) {
      if ((r.kind == Kind::kDownload || r.kind == Kind::kBlockDownload) &&
          r.archive.rfind("backup/data/", 0) == 0) {
        out.insert(r.archive);
      }
    }
    return out;
  }

  int stored_ = 0;
};

TEST_F(SnapshotRestoreTest, AManifestCannotLeadTheRestoreOutsideItsTarget) {
  fs::create_directories(Path("outside"));
  Snapshot(kId1, {
                     Dir("."),
                     Link("a", EntryType::kSymlink, Path("outside")),
                     File("a/x", "through the link"),
                     File("b", "fine"),
                     Link("h", EntryType::kHardlink, "not-in-snapshot"),
                     Link("c", EntryType::kHardlink, "b"),
                 });
  RunResult r = Restore("latest", "t");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(fs::is_empty(Path("outside")));
  EXPECT_TRUE(fs::is_symlink(Path("t/a")));
  EXPECT_TRUE(Has(r, "RestoreSnapshot [" + Path("t/a/x") + "] failed: a is a symbolic link: not followed"))
      << r.Out();
  EXPECT_TRUE(Has(r, "RestoreSnapshot [" + Path("t/h") + "] failed: a hard link to not-in-snapshot"))
      << r.Out();
  EXPECT_EQ(ReadFile(Path("t/b")), "fine");
  struct stat b, c;
  ASSERT_EQ(stat(Path("t/b").c_str(), &b), 0);
  ASSERT_EQ(stat(Path("t/c").c_str(), &c), 0);
  EXPECT_EQ(b.st_ino, c.st_ino);
  EXPECT_TRUE(Has(r, "RestoreSnapshot: 2 of 6 entries failed")) << r.Out();

  // A snapshot that is not there, and an id that is no id, are named.
  r = Restore(kId2, "t2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, std::string("no snapshot \"") + kId2 + "\" in the repository")) << r.Out();
  r = Restore("../x", "t2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "invalid --snapshot \"../x\"")) << r.Out();
  EXPECT_FALSE(fs::exists(Path("t2")));
}

TEST_F(SnapshotRestoreTest, DamageIsFoundByTheCheckAndByTheRestore) {
  const std::string big(3 << 20, 'b');
  const SnapshotEntry good = File("good", "good content");
  const SnapshotEntry bad = File("d/bad", big);
  Snapshot(kId1, {Dir("."), Dir("d"), good, bad});
  // The second snapshot's file "again" names the damaged content as well.
  SnapshotEntry again = bad;
  again.path = "again";
  Snapshot(kId2, {Dir("."), good, again});
  ASSERT_TRUE(emulator().DamageArchive("v", "backup/data/" + bad.etag, 12345).ok());

  // The listing still holds the right Hash: only reading the data finds it.
  RunResult r = Run({"CheckBackup", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(DataReads().empty());
  r = Run({"CheckBackup", "--vault", "v", "--read-data"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::string why = "the data archive backup/data/" + bad.etag + " holds other content";
  EXPECT_TRUE(Has(r, std::string("CheckBackup: snapshot ") + kId1 + ": d/bad: " + why)) << r.Out();
  EXPECT_TRUE(Has(r, std::string("CheckBackup: snapshot ") + kId2 + ": again: " + why)) << r.Out();
  EXPECT_FALSE(Has(r, ": good: "));

  // The restore fetches it, finds it is not what its name says, and leaves
  // no file under the final name.
  r = Restore(kId1, "t");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_FALSE(fs::exists(Path("t/d/bad")));
  EXPECT_EQ(ReadFile(Path("t/good")), "good content");

  // A data archive gone, and one listed with another size, are found without
  // reading anything.
  ASSERT_TRUE(Run({"DeleteArchive", "--vault", "v", "--archive", "backup/data/" + good.etag})
                  .exit_code == 0);
  r = Run({"CheckBackup", "--vault", "v", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "\"path\":\"good\",\"archive\":\"backup/data/" + good.etag +
                         "\",\"problem\":\"its data archive backup/data/" + good.etag +
                         " is missing\""))
      << r.out;
  EXPECT_TRUE(Has(r, "\"damaged\":2")) << r.out;
}

TEST_F(SnapshotRestoreTest, ReadDataSubsetsCoverEveryArchiveOnce) {
  std::vector<SnapshotEntry> entries{Dir(".")};
  for (int i = 0; i < 24; ++i) entries.push_back(File("f" + std::to_string(i), "content " + std::to_string(i)));
  entries.push_back(File("same", "content 3"));  // one more name of an archive
  Snapshot(kId1, entries);
  std::multiset<std::string> all;
  for (const char* k : {"1/3", "2/3", "3/3"}) {
    emulator().requests().Clear();
    RunResult r = Run({"CheckBackup", "--vault", "v", "--read-data-subset", k});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const std::multiset<std::string> reads = DataReads();
    EXPECT_FALSE(reads.empty()) << k;  // 24 archives in 3 slices: none is empty here
    EXPECT_LT(reads.size(), 24u) << k;
    all.insert(reads.begin(), reads.end());
  }
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), 24u);
  EXPECT_EQ(distinct.size(), 24u);

  for (const char* bad : {"0/3", "4/3", "1/0", "1", "a/b", "1/3/4"}) {
    RunResult r = Run({"CheckBackup", "--vault", "v", "--read-data-subset", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(Has(r, std::string("invalid --read-data-subset \"") + bad + "\"")) << r.Out();
  }
}

}  // namespace
}  // namespace ostrel::e2e
