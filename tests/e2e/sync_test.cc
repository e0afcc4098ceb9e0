// Sync end to end: the built binary against the emulator, a fresh HOME per
// test. What is sent (request log, stored bytes), what is reported (the
// table, the log lines, the exit status) and what is kept between runs (the
// sync index in real LevelDB, the lock files).
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "local/etag.h"
#include "state/appdir.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

std::string Report(int succ, int fail) {
  char mid[64];
  std::snprintf(mid, sizeof mid, "|%10d|%10d|\n", succ, fail);
  return "========================\n|      succ|      fail|\n------------------------\n" +
         std::string(mid) + "========================\n";
}

class SyncTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
    data_ = Path("data");
  }

  RunResult Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"Sync", "--vault", "v", "--dir", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  int64_t Inits() { return emulator().requests().CountFinished(emu::Kind::kInit); }
  void Touch(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
  // A Sync with one block worker, interrupted once `parts` block requests
  // are done; every block after a file's first stalls, so a file of several
  // blocks is still in flight then.
  RunResult SyncInterruptedAfterParts(int64_t parts) {
    StallPartsFrom(1);
    RunOptions opts;
    opts.interrupt_when = AfterFinished(emu::Kind::kPart, parts);
    return Run({"Sync", "--vault", "v", "--dir", data_, "--threads", "1"}, opts);
  }
  std::string data_;
};

TEST_F(SyncTest, SecondRunSendsNothingThenOnlyChangedAndNewFiles) {
  std::string a = WriteFile("data/a.txt", "alpha");
  std::string b = WriteFile("data/sub/b.txt", "bravo");
  std::string big = MakeRandomFile("data/sub/big.bin", BLKSIZE + 100, 7);  // two parts
  Touch(a, 1600000000);

  RunResult r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(3, 0))) << r.Describe();
  EXPECT_TRUE(Has(r, "no more file to sync\n"));
  // Without prefix the archive is the file's absolute path.
  for (const std::string& f : {a, b, big}) EXPECT_EQ(StoredSha256("v", f), FileSha256(f)) << f;
  EXPECT_TRUE(LockFiles().empty());

  emulator().requests().Clear();
  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(0, 0))) << r.Describe();
  // Not a single request but the one listing of the vault.
  EXPECT_EQ(emulator().requests().All().size(), 1u);
  EXPECT_EQ(emulator().requests().OfKind(emu::Kind::kList).size(), 1u);

  WriteFile("data/sub/b.txt", "BRAVO");  // same size, other content
  Touch(a, 1700000000);                  // same content, new time
  std::string c = WriteFile("data/c.txt", "charlie");
  emulator().requests().Clear();
  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(2, 0))) << r.Describe();
  std::vector<std::string> sent;
  for (const auto& rec : emulator().requests().OfKind(emu::Kind::kInit)) {
    sent.push_back(rec.archive);
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{c, b}));
  EXPECT_EQ(StoredSha256("v", b), FileSha256(b));
  EXPECT_EQ(StoredSha256("v", c), FileSha256(c));
}

TEST_F(SyncTest, ArchiveNamesFromTrimpathAndPrefix) {
  std::string f = WriteFile("data/a/b.txt", "x");
  struct Case {
    std::vector<std::string> opts;
    std::string archive;
  } cases[] = {
      {{"--trimpath", data_ + "/", "--prefix", "backup/"}, "backup/a/b.txt"},
      {{"--prefix", "backup/"}, "backup/b.txt"},
      {{"--trimpath", data_ + "/"}, f},  // no prefix: the trim path has no effect
      {{"--trimpath", "/elsewhere/", "--prefix", "p/"}, "p/" + f},  // not trimmed: the whole path
      {{"--prefix", "win\\", "--transwinsep"}, "win/b.txt"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.archive);
    RunResult r = Sync(tc.opts);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();
    EXPECT_EQ(StoredSha256("v", tc.archive), FileSha256(f));
  }
}

TEST_F(SyncTest, FailedFileIsCountedAndSentByTheNextRun) {
  std::string a = WriteFile("data/a", "first");
  std::string b = WriteFile("data/b", "second");
  emu::Fault fault;
  fault.kind = emu::Kind::kPart;
  fault.status = 404;  // not retried
  emulator().faults().Add(fault);

  RunResult r = Sync();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 1))) << r.Describe();
  EXPECT_TRUE(Has(r, "sync failed\n"));
  EXPECT_TRUE(Has(r, "not all files synced!\n"));
  // The report comes before the verdict.
  EXPECT_LT(r.Out().find(Report(1, 1)), r.Out().find("not all files synced!"));
  EXPECT_TRUE(LockFiles().empty());

  emulator().requests().Clear();
  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();
  // The failed attempt kept its upload in the resume record: taken up again.
  EXPECT_EQ(Inits(), 0);
  EXPECT_TRUE(Has(r, ": 0 of 1 blocks already stored\n")) << r.Describe();
  EXPECT_EQ(StoredSha256("v", a), FileSha256(a));
  EXPECT_EQ(StoredSha256("v", b), FileSha256(b));
}

// A finish reply naming other content than one file's: that file fails
// and stays out of the index, so the next run sends it (and only it) again.
TEST_F(SyncTest, FileWhoseFinishNamesOtherContentIsSentAgain) {
  std::string a = WriteFile("data/a", "first");
  std::string b = MakeRandomFile("data/b", 5 << 20);
  emu::Fault bad;
  bad.kind = emu::Kind::kFinish;
  bad.action = emu::Fault::Action::kBadEtag;
  bad.match = [b](const emu::RequestRecord& rec) { return rec.archive == b; };
  emulator().faults().Add(bad);

  RunResult r = Sync();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 1))) << r.Describe();
  EXPECT_TRUE(Has(r, "with ETag ")) << r.Describe();

  emulator().requests().Clear();
  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();
  const auto inits = emulator().requests().OfKind(emu::Kind::kInit);
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0].archive, b);
  EXPECT_EQ(StoredSha256("v", b), FileSha256(b));
}

TEST_F(SyncTest, WalkErrorIsLoggedSkippedAndFailsTheRun) {
  std::string a = WriteFile("data/a", "1");
  std::string c = WriteFile("data/c", "3");
  fs::create_symlink(Path("nowhere"), data_ + "/b");

  RunResult r = Sync({"--followsym"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, data_ + "/b")) << r.Describe();  // the entry is named
  EXPECT_TRUE(Has(r, Report(2, 1))) << r.Describe();
  EXPECT_TRUE(Has(r, "not all files synced!\n"));
  EXPECT_EQ(StoredSha256("v", c), FileSha256(c));  // the walk went on past b
}

TEST_F(SyncTest, IndexIsRealLevelDbWithEtagSizeMtime) {
  std::string f = WriteFile("data/f.txt", "hello world");
  Touch(f, 1650000000);
  RunResult r = Sync({"--prefix", "p/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  lockParam lp{"v", data_, "", "p/"};
  std::string db_dir = home() + "/.ostrel/sync/leveldb/" + LockFile(lp);
  leveldb::DB* db = nullptr;
  leveldb::Options o;
  ASSERT_TRUE(leveldb::DB::Open(o, db_dir, &db).ok()) << db_dir;
  std::string value;
  ASSERT_TRUE(db->Get(leveldb::ReadOptions(), "vp/f.txt", &value).ok());
  delete db;
  std::string etag;
  ASSERT_TRUE(Etag(f, &etag).ok());
  EXPECT_EQ(value, etag + "|11|1650000000");
  // The upload record store of the same task is there too, and empty again.
  EXPECT_TRUE(fs::exists(home() + "/.ostrel/mput/leveldb/" + LockFile(lp)));
}

// A table of the index garbled between two runs (the damage LevelDB finds
// only when a lookup reads the block, not at open): the next run repairs
// the index, sends again what it lost and succeeds; the run after it finds
// a sound index that records every file.
TEST_F(SyncTest, IndexTableGarbledBetweenRunsIsRepairedByTheNextRun) {
  // Files of one content: the index's values repeat, so its blocks are
  // stored compressed, as a long-lived index's are.
  constexpr int kFiles = 150;
  for (int i = 0; i < kFiles; ++i) WriteFile("data/f" + std::to_string(1000 + i), "same");
  RunResult r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_TRUE(Has(r, Report(kFiles, 0))) << r.Describe();
  // The second run opens the index, which moves its log into a table.
  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_TRUE(Has(r, Report(0, 0))) << r.Describe();

  const std::string db_dir = home() + "/.ostrel/sync/leveldb/" + LockFile(lockParam{"v", data_, "", ""});
  int tables = 0;
  for (const auto& e : fs::directory_iterator(db_dir)) {
    if (e.path().extension() != ".ldb") continue;
    ++tables;
    // The first data block's bytes, from its start: its compressed contents.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string junk(std::min<uintmax_t>(256, fs::file_size(e.path()) / 4), '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_GT(tables, 0) << db_dir;

  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "sync index " + db_dir + " was damaged (Corruption: ")) << r.Describe();
  EXPECT_FALSE(Has(r, "not all files synced!")) << r.Describe();

  emulator().requests().Clear();
  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(0, 0))) << r.Describe();
  EXPECT_FALSE(Has(r, "damaged")) << r.Describe();
  EXPECT_EQ(Inits(), 0);
}

TEST_F(SyncTest, DirSpellingsAreDifferentTasks) {
  WriteFile("data/f", "x");
  RunResult r = Run({"Sync", "--vault", "v", "--dir", "data"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();
  r = Run({"Sync", "--vault", "v", "--dir", "./data"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();  // its own index: sent again
  r = Run({"Sync", "--vault", "v", "--dir", "data"});
  EXPECT_TRUE(Has(r, Report(0, 0))) << r.Describe();
  EXPECT_EQ(std::distance(fs::directory_iterator(home() + "/.ostrel/sync/leveldb"),
                          fs::directory_iterator{}),
            2);
}

TEST_F(SyncTest, MputArchiveOfTheSameTaskIsKeptOutByTheLock) {
  WriteFile("data/f", "slow");
  emu::Fault stall;
  stall.kind = emu::Kind::kPart;
  stall.action = emu::Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(3000);
  emulator().faults().Add(stall);

  RunResult sync;
  std::thread t([&] { sync = Sync(); });
  ASSERT_TRUE(emulator().requests().WaitUntil(
      [](const emu::RequestRecord& rec) { return rec.kind == emu::Kind::kPart; }, 1,
      std::chrono::seconds(30)));
  RunResult mput = Run({"MputArchive", "--vault", "v", "--dir", data_});
  RunResult second = Sync();
  t.join();
  EXPECT_EQ(mput.exit_code, 1) << mput.Describe();
  EXPECT_TRUE(Has(mput, "another process is also uploading files in this dir, we have to exit"))
      << mput.Describe();
  EXPECT_EQ(second.exit_code, 1) << second.Describe();
  EXPECT_TRUE(Has(second, "another process is also uploading files in this dir, we have to exit"))
      << second.Describe();
  EXPECT_EQ(sync.exit_code, 0) << sync.Describe();
  EXPECT_TRUE(Has(sync, Report(1, 0))) << sync.Describe();
}

TEST_F(SyncTest, InterruptReleasesEveryLockAndTheNextRunFinishes) {
  std::string big = MakeRandomFile("data/big.bin", 3 * BLKSIZE, 3);
  RunResult r = SyncInterruptedAfterParts(1);
  EXPECT_TRUE(r.interrupted) << r.Describe();
  EXPECT_EQ(r.exit_code, 255) << r.Describe();
  EXPECT_TRUE(LockFiles().empty());  // the directory lock and the archive lock

  emulator().faults().Clear();
  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();
  EXPECT_EQ(StoredSha256("v", big), FileSha256(big));
}

TEST_F(SyncTest, InterruptKeepsTheIndexOfEveryFileAlreadySent) {
  // One file at a time: the small files are all sent before the big one,
  // which stalls after its first block; the interrupt comes then.
  WriteConfig("v", "config.cfg", R"({"threads": 1})");
  constexpr int kSmall = 10;
  for (int i = 0; i < kSmall; ++i) MakeRandomFile("data/a" + std::to_string(i), 1000 + i, 10 + i);
  MakeRandomFile("data/z.bin", 3 * BLKSIZE, 3);
  RunResult r = SyncInterruptedAfterParts(kSmall + 1);
  EXPECT_TRUE(r.interrupted) << r.Describe();
  EXPECT_EQ(r.exit_code, 255) << r.Describe();

  emulator().faults().Clear();
  const int64_t inits = Inits();
  r = Sync();
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, Report(1, 0))) << r.Describe();  // the big file only
  EXPECT_EQ(Inits(), inits);  // resumed from its record, nothing else opened
}

TEST_F(SyncTest, BadArgumentsPrintUsageAndFail) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"Sync", "--vault", "v", "--dir", "data", "extra", "more"}, "unknown options: extra more"},
      {{"Sync", "--dir", "data"}, "must specify vault"},
      {{"Sync", "--vault", "v"}, "must specify local dir"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.error);
    RunResult r = Run(tc.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, tc.error + "\n")) << r.Describe();
    EXPECT_TRUE(Has(r, "usage: Sync [--vault vaultname] [--dir localdir] [options]\n"));
  }
  EXPECT_EQ(emulator().requests().All().size(), 0u);
}

}  // namespace
}  // namespace ostrel::e2e
