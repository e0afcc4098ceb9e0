// The sync index on a real LevelDB database in a temporary directory: what
// the walk hands out, what IsSynced decides, what SyncLog stores and when,
// and that a failing database never makes SyncLog or Exit hang.
#include "state/syncidx.h"

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local/etag.h"
#include "tree/source.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class SyncIdxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/syncidx_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void SetMtime(const std::string& rel, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes((dir_ + "/" + rel).c_str(), tv), 0);
  }

  syncConfig Cfg() {
    syncConfig c;
    c.DbDir = root_ + "/home/.ostrel/sync/leveldb/a/b";  // parents created by the open
    c.Vault = "v";
    c.Dir = dir_;
    return c;
  }
  std::unique_ptr<syncIdx> Open(const syncConfig& c) {
    std::unique_ptr<syncIdx> idx;
    Status st = syncIdx::newSyncIdx(c, &idx);
    EXPECT_TRUE(st.ok()) << st.message();
    return idx;
  }
  // The run's hashing walk of the directory an index of `c` serves, as Sync
  // makes it.
  std::vector<fileEntry> Drain(const syncConfig& c) {
    std::vector<fileEntry> out;
    LocalSource walk(c.Dir, c.Followsym, NameRule{}, /*hash=*/true);
    TreeItem item;
    while (walk.Next(&item)) out.push_back(EntryOf(item));
    EXPECT_FALSE(walk.Next(&item));  // stays ended
    walk_failures_ = walk.Failures();
    return out;
  }
  // Runs one sync pass that records every file under archive = its path.
  void RecordAll(const syncConfig& c) {
    auto idx = Open(c);
    for (const fileEntry& fe : Drain(c)) {
      ASSERT_TRUE(idx->SyncLog(c.Vault, fe.FilePath, fe).ok());
    }
    idx->Exit();
  }
  std::string StoredValue(const syncConfig& c, const std::string& key) {
    leveldb::DB* db = nullptr;
    leveldb::Options o;
    EXPECT_TRUE(leveldb::DB::Open(o, c.DbDir, &db).ok());
    std::string v;
    leveldb::Status s = db->Get(leveldb::ReadOptions(), key, &v);
    delete db;
    return s.ok() ? v : "<" + s.ToString() + ">";
  }
  void Put(const syncConfig& c, const std::string& key, const std::string& value) {
    fs::create_directories(c.DbDir);
    leveldb::DB* db = nullptr;
    leveldb::Options o;
    o.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(o, c.DbDir, &db).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
    delete db;
  }

  std::string root_, dir_;
  int64_t walk_failures_ = 0;  // of the last Drain
};

TEST_F(SyncIdxTest, WalkHandsOutFilesInByteOrderWithEtagSizeAndTime) {
  Write("b.txt", "bbb");
  Write("a/z", "abc");
  Write("B", "");
  SetMtime("a/z", 1700000000);
  fs::create_symlink(dir_ + "/b.txt", dir_ + "/link");  // skipped without Followsym

  syncConfig c = Cfg();
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].FilePath, dir_ + "/B");
  EXPECT_EQ(got[1].FilePath, dir_ + "/a/z");
  EXPECT_EQ(got[2].FilePath, dir_ + "/b.txt");
  EXPECT_EQ(got[1].Etag, "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid");  // "abc"
  EXPECT_EQ(got[1].FileSize, 3);
  EXPECT_EQ(got[1].ModifyTime, 1700000000);
  EXPECT_EQ(got[0].FileSize, 0);
  EXPECT_EQ(walk_failures_, 0);
}

TEST_F(SyncIdxTest, FollowedLinkGivesTargetPathAndBrokenLinkIsCountedNotFatal) {
  Write("a", "1");
  Write("c", "3");
  fs::create_symlink(root_ + "/nowhere", dir_ + "/b_broken");
  fs::create_directories(root_ + "/other");
  std::ofstream(root_ + "/other/x") << "x";
  fs::create_symlink(root_ + "/other", dir_ + "/d_dirlink");

  syncConfig c = Cfg();
  c.Followsym = true;
  auto idx = Open(c);
  std::vector<std::string> paths;
  for (const fileEntry& fe : Drain(c)) paths.push_back(fe.FilePath);
  // The walk goes on past the broken link, and counts it.
  EXPECT_EQ(paths, (std::vector<std::string>{dir_ + "/a", dir_ + "/c", root_ + "/other/x"}));
  EXPECT_EQ(walk_failures_, 1);
}

TEST_F(SyncIdxTest, MissingDirIsAWalkFailure) {
  syncConfig c = Cfg();
  c.Dir = root_ + "/absent";
  auto idx = Open(c);
  EXPECT_TRUE(Drain(c).empty());
  EXPECT_EQ(walk_failures_, 1);
}

TEST_F(SyncIdxTest, RecordIsEtagSizeMtimeAndReadByTheNextRun) {
  Write("f", "hello");
  SetMtime("f", 1600000000);
  syncConfig c = Cfg();
  RecordAll(c);
  std::string etag;
  ASSERT_TRUE(Etag(dir_ + "/f", &etag).ok());
  EXPECT_EQ(StoredValue(c, "v" + dir_ + "/f"), etag + "|5|1600000000");

  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 1u);
  bool synced = false;
  ASSERT_TRUE(idx->IsSynced("v", dir_ + "/f", got[0], &synced).ok());
  EXPECT_TRUE(synced);
  // Another archive name, or another vault, is another key.
  ASSERT_TRUE(idx->IsSynced("v", dir_ + "/g", got[0], &synced).ok());
  EXPECT_FALSE(synced);
  ASSERT_TRUE(idx->IsSynced("w", dir_ + "/f", got[0], &synced).ok());
  EXPECT_FALSE(synced);
}

TEST_F(SyncIdxTest, IsSyncedComparesContentAndSizeNotTime) {
  struct Case {
    const char* name;
    const char* now;  // content at the check
    bool touch;       // new modification time
    bool want;
  } cases[] = {
      {"unchanged", "12345", false, true},
      {"touched, same content", "12345", true, true},
      {"same size, other content", "12346", false, false},
      {"other size", "123456", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(root_ + "/home");
    Write("f", "12345");
    SetMtime("f", 1500000000);
    syncConfig c = Cfg();
    RecordAll(c);
    Write("f", tc.now);
    SetMtime("f", tc.touch ? 1500009999 : 1500000000);
    auto idx = Open(c);
    std::vector<fileEntry> got = Drain(c);
    ASSERT_EQ(got.size(), 1u);
    bool synced = !tc.want;
    Status st = idx->IsSynced("v", dir_ + "/f", got[0], &synced);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(synced, tc.want);
  }
}

TEST_F(SyncIdxTest, StoredValueForms) {
  Write("f", "abc");
  const std::string etag = "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid";
  struct Case {
    std::string value;
    bool ok;
    bool want;
  } cases[] = {
      {etag + "|3|1", true, true},
      {etag + "|3|", true, true},        // the time part is not read
      {etag + "|x|1", true, false},      // unparsable size reads as 0
      {etag + "|3", false, false},       // two parts
      {etag + "|3|1|9", false, false},   // four parts
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    fs::remove_all(root_ + "/home");
    syncConfig c = Cfg();
    Put(c, "v" + dir_ + "/f", tc.value);
    auto idx = Open(c);
    std::vector<fileEntry> got = Drain(c);
    ASSERT_EQ(got.size(), 1u);
    bool synced = false;
    Status st = idx->IsSynced("v", dir_ + "/f", got[0], &synced);
    EXPECT_EQ(st.ok(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(st.message(), "invalid sync log format");
    }
    EXPECT_EQ(synced, tc.want);
  }
}

TEST_F(SyncIdxTest, VaultAndArchiveJoinWithoutSeparator) {
  EXPECT_EQ(SyncLogKey("ab", "c"), SyncLogKey("a", "bc"));
  fileEntry fe;
  fe.FilePath = "/p";
  fe.Etag = "E";
  fe.FileSize = 7;
  fe.ModifyTime = 9;
  EXPECT_EQ(SyncLogValue(fe), "E|7|9");
}

TEST_F(SyncIdxTest, RecordsOfThisRunAreNotSeenUntilTheNext) {
  Write("f", "x");
  syncConfig c = Cfg();
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(idx->SyncLog("v", "arch", got[0]).ok());
  idx->Exit();  // the queued record reaches the database
  EXPECT_EQ(idx->SyncLog("v", "late", got[0]).message(), "sync index closed");
  auto again = Open(c);
  Drain(c);
  bool synced = false;
  ASSERT_TRUE(again->IsSynced("v", "arch", got[0], &synced).ok());
  EXPECT_TRUE(synced);
  ASSERT_TRUE(again->SyncLog("v", "arch2", got[0]).ok());
  ASSERT_TRUE(again->IsSynced("v", "arch2", got[0], &synced).ok());
  EXPECT_FALSE(synced);  // the snapshot predates this run's writes
}

TEST_F(SyncIdxTest, ChangedOrLinkedFileIsNotRecorded) {
  Write("f", "old");
  syncConfig c = Cfg();
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 1u);
  Write("f", "new");  // same size, other content, during the "upload"
  Status st = idx->SyncLog("v", "a", got[0]);
  EXPECT_EQ(st.message(), "file change during sync");

  fs::remove(dir_ + "/f");
  fs::create_symlink(root_ + "/elsewhere", dir_ + "/f");
  EXPECT_EQ(idx->SyncLog("v", "a", got[0]).message(), "symbol link file");
  fs::remove(dir_ + "/f");
  EXPECT_FALSE(idx->SyncLog("v", "a", got[0]).ok());  // gone
  idx->Exit();
  EXPECT_EQ(StoredValue(c, "va").substr(0, 1), "<");  // nothing stored
}

TEST_F(SyncIdxTest, WalkHashServesWhileTheFileStampHolds) {
  // The entry's ETag is replaced by one no hash of the file gives: when the
  // check and the record take it as it is, they did not read the file.
  struct Case {
    const char* name;
    bool stamp_holds;
    bool want_synced;        // the stored ETag is the file's real one
    const char* want_record;  // SyncLog's result
  } cases[] = {
      {"stamp holds: the walk's hash is taken", true, false, ""},
      {"no stamp: the file is hashed again", false, true, "file change during sync"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(root_ + "/home");
    Write("f", "12345");
    syncConfig c = Cfg();
    RecordAll(c);
    auto idx = Open(c);
    std::vector<fileEntry> got = Drain(c);
    ASSERT_EQ(got.size(), 1u);
    fileEntry fe = got[0];
    fe.Etag = "not-the-files-etag";
    fe.Stamp = tc.stamp_holds ? FileStamp::OfPath(fe.FilePath) : FileStamp();
    bool synced = !tc.want_synced;
    ASSERT_TRUE(idx->IsSynced("v", fe.FilePath, fe, &synced).ok());
    EXPECT_EQ(synced, tc.want_synced);
    EXPECT_EQ(idx->SyncLog("v", "other", fe).message(), tc.want_record);
    idx->Exit();
  }
}

TEST_F(SyncIdxTest, FileChangedJustBeforeTheWalkIsNotTrustedByStamp) {
  Write("f", "fresh");  // its change time is now: a write in the same clock tick could hide
  const syncConfig c = Cfg();
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].Stamp.valid);
  idx->Exit();
}

TEST_F(SyncIdxTest, FlushPutsEveryQueuedRecordInTheDatabase) {
  for (int i = 0; i < 300; ++i) Write("f" + std::to_string(i), std::to_string(i));
  syncConfig c = Cfg();
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 300u);
  for (const fileEntry& fe : got) ASSERT_TRUE(idx->SyncLog("v", fe.FilePath, fe).ok());
  idx->Flush();
  // A second process reads the database as an interrupted run leaves it:
  // through a copy, since the index still holds it open.
  syncConfig ro = c;
  ro.ReadOnly = true;
  auto copy = Open(ro);
  for (const fileEntry& fe : Drain(ro)) {
    bool synced = false;
    ASSERT_TRUE(copy->IsSynced("v", fe.FilePath, fe, &synced).ok());
    EXPECT_TRUE(synced) << fe.FilePath;
  }
  copy->Exit();
  idx->Exit();
}

TEST_F(SyncIdxTest, StopEndsAWalkNobodyConsumes) {
  for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i), "x");
  auto idx = Open(Cfg());
  LocalSource walk(dir_, false, NameRule{}, /*hash=*/true);
  TreeItem item;
  ASSERT_TRUE(walk.Next(&item));
  walk.Stop();  // the walker waits in a hand-over: it must end, not hang
  walk.Stop();  // idempotent
  idx->Exit();
  idx->Exit();  // idempotent
}

// A database file system whose writes start failing on demand.
class FailingEnv : public leveldb::EnvWrapper {
 public:
  FailingEnv() : EnvWrapper(leveldb::Env::Default()) {}
  std::atomic<bool> fail{false};

  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* f, std::atomic<bool>* fail) : f_(f), fail_(fail) {}
    ~File() override { delete f_; }
    leveldb::Status Append(const leveldb::Slice& d) override {
      if (fail_->load()) return leveldb::Status::IOError("injected write failure");
      return f_->Append(d);
    }
    leveldb::Status Close() override { return f_->Close(); }
    leveldb::Status Flush() override { return f_->Flush(); }
    leveldb::Status Sync() override { return f_->Sync(); }

   private:
    leveldb::WritableFile* f_;
    std::atomic<bool>* fail_;
  };

  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** r) override {
    leveldb::WritableFile* f = nullptr;
    leveldb::Status s = target()->NewWritableFile(name, &f);
    if (s.ok()) *r = new File(f, &fail);
    return s;
  }
  leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** r) override {
    leveldb::WritableFile* f = nullptr;
    leveldb::Status s = target()->NewAppendableFile(name, &f);
    if (s.ok()) *r = new File(f, &fail);
    return s;
  }
};

TEST_F(SyncIdxTest, FailedDatabaseWriteNeverHangsSyncLogOrExit) {
  Write("f", "x");
  FailingEnv env;
  syncConfig c = Cfg();
  c.DbEnv = &env;
  auto idx = Open(c);
  std::vector<fileEntry> got = Drain(c);
  ASSERT_EQ(got.size(), 1u);
  env.fail = true;
  // Far more records than the queue holds: the writer fails on the first and
  // must keep the queue moving (Flush and Exit return), and once the failure
  // is known SyncLog refuses. How many of the 300 are taken before the
  // writer gets to the first depends on the scheduler; after a Flush, none.
  for (int i = 0; i < 300; ++i) (void)idx->SyncLog("v", "a" + std::to_string(i), got[0]);
  idx->Flush();
  EXPECT_FALSE(idx->SyncLog("v", "late", got[0]).ok());
  idx->Exit();
  env.fail = false;
  EXPECT_EQ(StoredValue(c, "va0").substr(0, 1), "<");
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// Every file of a directory with its size and modification time.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] =
        std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
  }
  return out;
}

// A dry run's index: it reads what was recorded, even while a running sync
// holds the database open, and changes nothing of it; without a database it
// creates none.
TEST_F(SyncIdxTest, ReadOnlyReadsAHeldDatabaseAndWritesNothing) {
  Write("a", "alpha");
  Write("b", "bravo");
  syncConfig c = Cfg();
  c.ReadOnly = true;
  {
    auto ro = Open(c);  // no database yet
    for (const fileEntry& fe : Drain(c)) {
      bool synced = true;
      ASSERT_TRUE(ro->IsSynced("v", fe.FilePath, fe, &synced).ok());
      EXPECT_FALSE(synced);
      EXPECT_FALSE(ro->SyncLog("v", fe.FilePath, fe).ok());
    }
  }
  EXPECT_FALSE(fs::exists(c.DbDir));

  RecordAll(Cfg());
  auto owner = Open(Cfg());  // a running sync: holds the database's lock
  Write("b", "BRAVO");
  const auto before = Files(c.DbDir);
  {
    auto ro = Open(c);
    std::map<std::string, bool> got;
    for (const fileEntry& fe : Drain(c)) {
      bool synced = false;
      ASSERT_TRUE(ro->IsSynced("v", fe.FilePath, fe, &synced).ok());
      got[fe.FilePath] = synced;
    }
    EXPECT_EQ(got, (std::map<std::string, bool>{{dir_ + "/a", true}, {dir_ + "/b", false}}));
  }
  EXPECT_EQ(Files(c.DbDir), before);
  owner->Exit();
}

}  // namespace
}  // namespace ostrel
