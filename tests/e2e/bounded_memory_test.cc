// Trees larger than what a run keeps in memory: with OSTREL_MEMORY_ENTRIES
// lowered, the vault's listing, the names of the run and the paths of a
// restore move to scratch databases under ~/.ostrel/tmp, and Sync, Sync
// --delete and the restore end exactly as they do in memory; the scratch
// databases are gone afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

class BoundedMemoryTest : public E2ETest, public ::testing::WithParamInterface<const char*> {
 protected:
  void ConfigureEmulator(emu::Options* options) override { options->max_list_page = 250; }
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    WriteConfig("v");
  }
  RunResult Go(std::vector<std::string> args) {
    RunOptions ro;
    if (GetParam()[0] != '\0') ro.env.push_back(std::string("OSTREL_MEMORY_ENTRIES=") + GetParam());
    return Run(args, ro);
  }
  RunResult Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"Sync",       "--vault", "v", "--dir", Path("data"),
                                     "--trimpath", Path("data") + "/", "--prefix", "t/", "--nobar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Go(args);
  }
  // The archives a tree of the paths `rels` below data/ has.
  static std::vector<std::string> Names(std::vector<std::string> rels) {
    for (std::string& r : rels) r = "t/" + r;
    std::sort(rels.begin(), rels.end());
    return rels;
  }
  int64_t Sent() {
    int64_t n = 0;
    for (const auto& rec : emulator().requests().All()) {
      n += rec.finished && rec.status == 200 &&
           (rec.kind == emu::Kind::kFinish || rec.kind == emu::Kind::kSinglePut);
    }
    return n;
  }
  int Scratch() {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator(home() + "/.ostrel/tmp", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      ++n;
    }
    return n;
  }
};

TEST_P(BoundedMemoryTest, SyncDeleteAndRestoreOfALargeTree) {
  // 2,400 files in directories whose names sort apart as whole paths and
  // per directory ("a-c" before "a/b", "a" before "a-c").
  std::vector<std::string> rels;
  for (const char* d : {"a", "a-c", "a.b", "b"}) {
    for (int i = 0; i < 600; ++i) {
      const std::string rel = std::string(d) + "/f" + std::to_string(i);
      WriteFile("data/" + rel, "content " + rel);
      rels.push_back(rel);
    }
  }
  RunResult r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_EQ(emulator().ArchiveNames("v"), Names(rels));

  // Nothing changed: nothing sent.
  emulator().requests().Clear();
  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Sent(), 0);

  // A tenth removed locally, one file changed, one new: --delete deletes
  // exactly the removed ones and sends the two others.
  std::vector<std::string> kept;
  for (size_t i = 0; i < rels.size(); ++i) {
    if (i % 10 == 3) {
      fs::remove(Path("data/" + rels[i]));
    } else {
      kept.push_back(rels[i]);
    }
  }
  WriteFile("data/a-c/f1", "changed");
  WriteFile("data/a/new", "new");
  kept.push_back("a/new");
  emulator().requests().Clear();
  r = Sync({"--delete", "--max-delete", "1000"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(r.out.find("deleted 240 of 240 archives with no local file"), std::string::npos)
      << r.Describe();
  EXPECT_EQ(Sent(), 2);
  EXPECT_EQ(emulator().ArchiveNames("v"), Names(kept));

  // The restore of the whole tree: the same files; a second restore fetches
  // nothing.
  r = Go({"MDownloadArchive", "--vault", "v", "--dir", Path("back"), "--prefix", "t/", "--nobar"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  for (const std::string& rel : kept) {
    ASSERT_EQ(ReadFile(Path("back/" + rel)), ReadFile(Path("data/" + rel))) << rel;
  }
  emulator().requests().Clear();
  r = Go({"MDownloadArchive", "--vault", "v", "--dir", Path("back"), "--prefix", "t/", "--nobar"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  for (const auto& rec : emulator().requests().All()) {
    EXPECT_EQ(rec.kind, emu::Kind::kList) << emu::KindName(rec.kind);
  }
  // Past the bound the scratch databases were made there, and removed.
  EXPECT_EQ(fs::is_directory(home() + "/.ostrel/tmp"), GetParam()[0] != '\0');
  EXPECT_EQ(Scratch(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bound, BoundedMemoryTest, ::testing::Values("", "100"),
                         [](const auto& info) {
                           return std::string(info.param[0] == '\0' ? "InMemory" : "OnDisk");
                         });

}  // namespace
}  // namespace ostrel::e2e
