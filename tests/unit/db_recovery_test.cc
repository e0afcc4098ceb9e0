// Opening a damaged state database: repaired from its logs and tables, or
// moved aside for a new one; never a failure that blocks every later run.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/writer.h"
#include "log/logext.h"
#include "state/db_recovery.h"
#include "state/mput_record_mgr.h"
#include "state/syncidx.h"
#include "tree/source.h"
#include "string_writer.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

class DbRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-dbrec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/leveldb/store";
    log_ = std::make_shared<StringWriter>();
    logext::Std().SetOutput(log_);
    logext::Std().SetOutputLevel(logext::LevelInfo);
  }
  void TearDown() override {
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A database holding k0..k9, closed.
  void MakeDb() {
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(OpenStateDb(dir_, leveldb::Options(), "resume store", "lost", &db).ok());
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), "k" + std::to_string(i), "v").ok());
    }
    delete db;
    log_->clear();
  }

  std::string Manifest() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind("MANIFEST-", 0) == 0) return e.path().string();
    }
    return "";
  }

  static void Overwrite(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  std::vector<std::string> Aside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ + "/leveldb")) {
      const std::string n = e.path().filename().string();
      if (n.rfind("store.damaged-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }

  std::string root_, dir_;
  std::shared_ptr<StringWriter> log_;
};

// Each way CURRENT or MANIFEST can be lost or garbled: the database opens,
// with a warning naming it, and its records are still there.
TEST_F(DbRecoveryTest, DamagedCurrentOrManifestIsRepaired) {
  // Each damage gets the database directory and its MANIFEST's path.
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> damage;
  } cases[] = {
      {"CURRENT garbled",
       [](const std::string& d, const std::string&) { Overwrite(d + "/CURRENT", "\x01\x02junk"); }},
      {"CURRENT empty", [](const std::string& d, const std::string&) { Overwrite(d + "/CURRENT", ""); }},
      {"CURRENT removed", [](const std::string& d, const std::string&) { fs::remove(d + "/CURRENT"); }},
      {"CURRENT names no file",
       [](const std::string& d, const std::string&) { Overwrite(d + "/CURRENT", "MANIFEST-999999\n"); }},
      {"MANIFEST garbled",
       [](const std::string&, const std::string& m) { Overwrite(m, std::string(300, '\x5a')); }},
      {"MANIFEST removed", [](const std::string&, const std::string& m) { fs::remove(m); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(root_ + "/leveldb", ec);
    MakeDb();
    c.damage(dir_, Manifest());

    leveldb::DB* db = nullptr;
    Status st = OpenStateDb(dir_, leveldb::Options(), "resume store", "lost", &db);
    ASSERT_TRUE(st.ok()) << st.message();
    std::unique_ptr<leveldb::DB> owned(db);
    std::string v;
    for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "k" + std::to_string(i), &v).ok()) << i;
    }
    EXPECT_NE(log_->str().find("[WARN]resume store " + dir_ + " was damaged ("), std::string::npos)
        << log_->str();
    EXPECT_NE(log_->str().find("): repaired\n"), std::string::npos) << log_->str();
    EXPECT_TRUE(Aside().empty());
    owned.reset();
    // Repaired for good: the next open is a plain one.
    log_->clear();
    ASSERT_TRUE(OpenStateDb(dir_, leveldb::Options(), "resume store", "lost", &db).ok());
    delete db;
    EXPECT_EQ(log_->str(), "");
  }
}

// A file system on which the database keeps reading as corrupt while a
// marker file lies in its directory: no repair helps, so it is moved aside
// (the marker with it) and a new one starts in its place.
class PoisonedEnv : public leveldb::EnvWrapper {
 public:
  PoisonedEnv() : EnvWrapper(leveldb::Env::Default()) {}
  leveldb::Status NewSequentialFile(const std::string& f, leveldb::SequentialFile** r) override {
    const std::string dir = f.substr(0, f.rfind('/'));
    if (f.size() >= 8 && f.compare(f.size() - 8, 8, "/CURRENT") == 0 &&
        fs::exists(dir + "/POISON")) {
      return leveldb::Status::Corruption(f, "poisoned");
    }
    return target()->NewSequentialFile(f, r);
  }
};

TEST_F(DbRecoveryTest, UnrepairableDatabaseIsMovedAsideAndANewOneStarted) {
  MakeDb();
  Overwrite(dir_ + "/POISON", "");
  PoisonedEnv env;
  leveldb::Options o;
  o.env = &env;
  leveldb::DB* db = nullptr;
  Status st = OpenStateDb(dir_, o, "sync index", "its files are checked and sent again", &db);
  ASSERT_TRUE(st.ok()) << st.message();
  std::unique_ptr<leveldb::DB> owned(db);
  std::string v;
  EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "k0", &v).IsNotFound());  // a new one
  ASSERT_EQ(Aside().size(), 1u);
  const std::string aside = Aside()[0];
  EXPECT_TRUE(fs::exists(aside + "/POISON"));  // the old files are kept for a look
  EXPECT_NE(log_->str().find("[WARN]sync index " + dir_ + " was damaged ("), std::string::npos)
      << log_->str();
  EXPECT_NE(log_->str().find(") and could not be repaired: moved aside to " + aside +
                             " and a new one started (its files are checked and sent again)\n"),
            std::string::npos)
      << log_->str();
}

// Not damage: a database another user of it holds open. Nothing is repaired
// or moved, the error is returned as it is.
TEST_F(DbRecoveryTest, HeldDatabaseIsLeftAlone) {
  MakeDb();
  leveldb::DB* first = nullptr;
  ASSERT_TRUE(OpenStateDb(dir_, leveldb::Options(), "resume store", "lost", &first).ok());
  std::unique_ptr<leveldb::DB> owned(first);
  leveldb::DB* second = nullptr;
  Status st = OpenStateDb(dir_, leveldb::Options(), "resume store", "lost", &second);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(st.message().find("IO error: lock " + dir_ + "/LOCK"), std::string::npos)
      << st.message();
  EXPECT_EQ(log_->str(), "");
  EXPECT_TRUE(Aside().empty());
}

// Garbles the first half of every table file in `dir` (the data blocks; the
// index and footer at the end stay whole): the database opens, and a lookup
// that reaches those blocks answers "Corruption: corrupted compressed block
// contents".
void GarbleTables(const std::string& dir) {
  int tables = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".ldb") continue;
    ++tables;
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    const std::string junk(fs::file_size(e.path()) / 2, '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_GT(tables, 0) << dir;
}

// Moves what `dir` holds into a table file, as a long-lived database has it.
void Compact(const std::string& dir) {
  leveldb::DB* db = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), dir, &db).ok());
  db->CompactRange(nullptr, nullptr);
  delete db;
}

// The entry the run's walk makes of the one file under `dir`.
fileEntry OnlyEntry(const std::string& dir) {
  LocalSource walk(dir, /*followsym=*/false, NameRule{}, /*hash=*/true);
  TreeItem item;
  EXPECT_TRUE(walk.Next(&item));
  return EntryOf(item);
}

// A sync index whose table turns out garbled after it opened: the lookup
// that meets the damage repairs the index, with the warning an open gives,
// and finds nothing; the run goes on, its records are kept, and the next run
// opens the index as a sound one.
TEST_F(DbRecoveryTest, SyncIndexTableDamagedUnderALookupIsRepaired) {
  const std::string data = root_ + "/data";
  fs::create_directories(data);
  std::ofstream(data + "/f") << std::string(5000, 'f');
  syncConfig cfg;
  cfg.DbDir = dir_;
  cfg.Vault = "v";
  cfg.Dir = data;
  // 200 entries of a compressible value: many small compressed blocks.
  {
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(OpenStateDb(dir_, leveldb::Options(), "sync index", "lost", &db).ok());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), SyncLogKey("v", "a" + std::to_string(1000 + i)),
                          std::string(300, 'e') + "|300|0")
                      .ok());
    }
    delete db;
  }
  Compact(dir_);

  std::unique_ptr<syncIdx> idx;
  ASSERT_TRUE(syncIdx::newSyncIdx(cfg, &idx).ok());
  GarbleTables(dir_);  // mid-run: after the open, before the first lookup
  log_->clear();
  fileEntry fe = OnlyEntry(data);
  bool synced = true;
  Status st = idx->IsSynced("v", "a1000", fe, &synced);
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(synced);
  EXPECT_NE(log_->str().find("[WARN]sync index " + dir_ + " was damaged (Corruption: "),
            std::string::npos)
      << log_->str();
  // The repaired index takes records and keeps them.
  ASSERT_TRUE(idx->SyncLog("v", "new", fe).ok());
  idx->Exit();
  idx.reset();
  log_->clear();
  ASSERT_TRUE(syncIdx::newSyncIdx(cfg, &idx).ok());
  ASSERT_TRUE(idx->IsSynced("v", "new", fe, &synced).ok());
  EXPECT_TRUE(synced);
  idx->Exit();
  EXPECT_EQ(log_->str().find("damaged"), std::string::npos) << log_->str();
}

// A resume store whose table is garbled reads its keys at open, meets the
// damage there, repairs itself and goes on: a lost record is simply not
// found, and progress saved afterwards is kept.
TEST_F(DbRecoveryTest, ResumeStoreTableDamagedUnderAReadIsRepaired) {
  {
    mputRecordMgr m;
    m.DbDir() = dir_;
    ASSERT_TRUE(m.Init().ok());
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(m.RecordMputProcess("v", "a", "f", "upload-" + std::to_string(i),
                                      "E" + std::to_string(1000 + i),
                                      std::vector<std::string>(20, std::string(40, 'e')))
                      .ok());
    }
    m.store().Close();
  }
  Compact(dir_);
  GarbleTables(dir_);
  log_->clear();

  mputRecordMgr m;
  m.DbDir() = dir_;
  ASSERT_TRUE(m.Init().ok());
  EXPECT_NE(log_->str().find("[WARN]resume store " + dir_ + " was damaged (Corruption: "),
            std::string::npos)
      << log_->str();
  mputUploadRecord rec;
  EXPECT_TRUE(m.FetchMputProcess("v", "a", "E1000", &rec).IsNotFound());
  ASSERT_TRUE(m.RecordMputProcess("v", "a", "f", "u-new", "Enew", {"x"}).ok());
  m.store().Flush();
  ASSERT_TRUE(m.FetchMputProcess("v", "a", "Enew", &rec).ok());
  EXPECT_EQ(rec.UploadId, "u-new");
}

}  // namespace
}  // namespace ostrel
