#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "local/etag.h"
#include "log/logext.h"
#include "state/mdownload_record_mgr.h"
#include "state/mput_record_mgr.h"
#include "state/records.h"
#include "string_writer.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(RecordJson, StoredFormIsExact) {
  mputUploadRecord m;
  m.UploadId = "up-1";
  m.Vault = "v";
  m.Archive = "dir/a \"b\"\n";
  m.Etags = Strings{"e0", ""};
  m.Recordkey = "v|dir/a|E";
  EXPECT_EQ(EncodeRecord(m),
            R"({"UploadId":"up-1","Vault":"v","Archive":"dir/a \"b\"\n","Etags":["e0",""],)"
            R"("Recordkey":")" + Base64Std("v|dir/a|E") + R"("})");
  m.Etags.reset();
  m.Recordkey = "";
  EXPECT_EQ(EncodeRecord(m),
            R"({"UploadId":"up-1","Vault":"v","Archive":"dir/a \"b\"\n","Etags":null,"Recordkey":""})");

  MDownloadRecord d;
  d.Vault = "v";
  d.Archive = "a";
  d.BlockList = std::vector<int64_t>{1, 0, -1};
  d.Recordkey = "v|a|/tmp/f";
  EXPECT_EQ(EncodeRecord(d), R"({"Vault":"v","Archive":"a","BlockList":[1,0,-1],"Recordkey":")" +
                                 Base64Std("v|a|/tmp/f") + R"("})");
  // Bytes that are not UTF-8 are replaced, so the value always reads back.
  d.Archive = "x\xff";
  d.BlockList.reset();
  MDownloadRecord back;
  ASSERT_TRUE(DecodeRecord(EncodeRecord(d), &back).ok());
  EXPECT_EQ(back.Archive, "x\xEF\xBF\xBD");
  EXPECT_FALSE(back.BlockList.has_value());
  EXPECT_EQ(back.Recordkey, d.Recordkey);
}

// An upload record is written directly when its texts are plain ASCII and
// through the JSON library otherwise: both must give the library's bytes.
TEST(RecordJson, UploadRecordMatchesTheJsonLibrary) {
  auto reference = [](const mputUploadRecord& m) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["UploadId"] = m.UploadId;
    j["Vault"] = m.Vault;
    j["Archive"] = m.Archive;
    j["Etags"] = m.Etags ? nlohmann::ordered_json(*m.Etags) : nlohmann::ordered_json(nullptr);
    j["Recordkey"] = Base64Std(m.Recordkey);
    return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  };
  const Strings texts = {"", "plain/a.txt", "q\"uo\\te/", " ~!#$%&'()*+,-./:;<=>?@[]^_`{|}",
                         "tab\there", "nl\n", std::string("nul\0x", 5), "del\x7f", "caf\xc3\xa9",
                         "bad\xff", "cut\xc3", "\x1f"};
  for (const std::string& text : texts) {
    mputUploadRecord m;
    m.UploadId = "u-" + text;
    m.Vault = "v";
    m.Archive = text;
    m.Etags = Strings{"\"e0\"", "", text};
    m.Recordkey = "v|" + text + "|E";
    EXPECT_EQ(EncodeRecord(m), reference(m)) << text;
    m.Etags.reset();
    m.Vault = text;
    EXPECT_EQ(EncodeRecord(m), reference(m)) << text;
    m.Etags = Strings{};
    EXPECT_EQ(EncodeRecord(m), reference(m)) << text;
  }
}

TEST(RecordJson, DecodesOverTheGivenRecord) {
  struct Case {
    std::string json;
    bool ok;
    std::string upload, vault;
    std::optional<Strings> etags;
  } cases[] = {
      {R"({"UploadId":"u","Vault":"v","Archive":"a","Etags":["x"],"Recordkey":"YQ=="})", true, "u",
       "v", Strings{"x"}},
      {R"({"uploadid":"low","VAULT":"up"})", true, "low", "up", Strings{"old"}},
      {R"({"UploadId":null,"Etags":null})", true, "keep", "keepv", std::nullopt},
      {R"({"Etags":[null,"b"],"Other":{"x":1}})", true, "keep", "keepv", Strings{"", "b"}},
      {"null", true, "keep", "keepv", Strings{"old"}},
      {R"({"UploadId":5})", false, "", "", {}},
      {R"({"Etags":"x"})", false, "", "", {}},
      {R"({"Etags":[1]})", false, "", "", {}},
      {R"({"Recordkey":"!!"})", false, "", "", {}},
      {R"({"UploadId":"u"} trailing)", false, "", "", {}},
      {R"(["UploadId"])", false, "", "", {}},
      {"not json", false, "", "", {}},
      {"", false, "", "", {}},
  };
  for (const auto& c : cases) {
    mputUploadRecord r;
    r.UploadId = "keep";
    r.Vault = "keepv";
    r.Etags = Strings{"old"};
    Status st = DecodeRecord(c.json, &r);
    EXPECT_EQ(st.ok(), c.ok) << c.json << ": " << st.message();
    if (c.ok && st.ok()) {
      EXPECT_EQ(r.UploadId, c.upload) << c.json;
      EXPECT_EQ(r.Vault, c.vault) << c.json;
      EXPECT_EQ(r.Etags, c.etags) << c.json;
    }
  }
  struct IntCase {
    std::string json;
    bool ok;
  } ints[] = {
      {R"({"BlockList":[0,1,9223372036854775807,-9223372036854775808]})", true},
      {R"({"BlockList":[1.5]})", false},
      {R"({"BlockList":[1e3]})", false},
      {R"({"BlockList":[9223372036854775808]})", false},
      {R"({"BlockList":["1"]})", false},
      {R"({"blocklist":[2]})", true},
  };
  for (const auto& c : ints) {
    MDownloadRecord r;
    EXPECT_EQ(DecodeRecord(c.json, &r).ok(), c.ok) << c.json;
  }
}

// A scratch HOME-independent directory per test; the logger captured.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-records-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = std::make_shared<StringWriter>();
    logext::Std().SetOutput(log_);
    logext::Std().SetOutputLevel(logext::LevelDebug);
  }
  void TearDown() override {
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Database directory below a parent that does not exist yet.
  std::string Db(const std::string& name = "db") const { return dir_ + "/leveldb/" + name; }
  std::string WriteFile(const std::string& name, const std::string& content) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The raw value under `key` in a closed database.
  static std::string Raw(const std::string& db, const std::string& key) {
    leveldb::DB* raw = nullptr;
    leveldb::Options o;
    EXPECT_TRUE(leveldb::DB::Open(o, db, &raw).ok());
    std::string v;
    leveldb::Status s = raw->Get(leveldb::ReadOptions(), key, &v);
    delete raw;
    return s.ok() ? v : "<" + s.ToString() + ">";
  }

  std::string dir_;
  std::shared_ptr<StringWriter> log_;
};

// A record whose stored form is whatever the test says.
class RawRecord : public StoredRecord {
 public:
  RawRecord(std::string key, std::string value, int delay_ms = 0)
      : key_(std::move(key)), value_(std::move(value)), delay_ms_(delay_ms) {}
  const std::string& Key() const override { return key_; }
  std::string Encode() const override {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    return value_;
  }

 private:
  std::string key_, value_;
  int delay_ms_;
};

// The writing process is a new run of this test binary, not a bare fork of
// this one: a fork copies only the forking thread, so LevelDB's background
// thread (left by earlier tests in the same process) is missing in the child
// and its writer thread may not start at all (ThreadSanitizer refuses threads
// after a fork of a threaded process). The "threadsafe" style of an exit test
// execs the binary, which runs this test again up to the statement; the
// database's path goes there in the environment, as the child's own SetUp
// makes a scratch directory of its own.
TEST_F(StoreTest, RecordWrittenByOneProcessIsReadByTheNext) {
  static const char kDbVar[] = "OSTREL_STORE_TEST_DB";
  ::setenv(kDbVar, Db().c_str(), /*overwrite=*/0);  // the child keeps the parent's
  const std::string db = ::getenv(kDbVar);
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int rc = 1;
        {
          mputRecordMgr m;
          m.DbDir() = db;
          if (m.Init().ok() &&
              m.RecordMputProcess("v", "a|b", "file", "up-7", "ETAG", {"e0", "", "e2"}).ok()) {
            rc = 0;
          }
          m.WaitBackgroundJobs();
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);  // the child's own scratch directory
        ::_exit(rc);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv(kDbVar);
  GTEST_FLAG_SET(death_test_style, style);

  const std::string key = "v|a|b|ETAG";
  EXPECT_EQ(Raw(db, key), R"({"UploadId":"up-7","Vault":"v","Archive":"a|b","Etags":["e0","","e2"],)"
                          R"("Recordkey":")" + Base64Std(key) + R"("})");
  mputRecordMgr next;
  next.DbDir() = db;
  ASSERT_TRUE(next.Init().ok());
  mputUploadRecord rec;
  ASSERT_TRUE(next.FetchMputProcess("v", "a|b", "ETAG", &rec).ok());
  EXPECT_EQ(rec.UploadId, "up-7");
  EXPECT_EQ(rec.Etags, (Strings{"e0", "", "e2"}));
  EXPECT_EQ(rec.Recordkey, key);
}

TEST_F(StoreTest, SavingProgressKeepsTheStoredUploadId) {
  {
    mputRecordMgr m;
    m.DbDir() = Db();
    ASSERT_TRUE(m.Init().ok());
    ASSERT_TRUE(m.RecordMputProcess("v", "a", "", "first", "E", {"x", ""}).ok());
  }  // the store applies its queue and closes on the way out
  {
    mputRecordMgr m2;
    m2.DbDir() = Db();
    ASSERT_TRUE(m2.Init().ok());
    Strings etags{"x", "y"};
    ASSERT_TRUE(m2.RecordMputProcess("v", "a", "", "second", "E", etags).ok());
    etags[0] = "changed after the call";
  }
  EXPECT_EQ(Raw(Db(), "v|a|E"), R"({"UploadId":"first","Vault":"v","Archive":"a","Etags":["x","y"],)"
                                R"("Recordkey":")" + Base64Std("v|a|E") + R"("})");
}

// A record is kept under the content's ETag, as an upload looks it up: the
// same content finds it, changed content does not.
TEST_F(StoreTest, ResumeRecordFollowsTheFileContent) {
  mputRecordMgr m;
  m.DbDir() = Db();
  ASSERT_TRUE(m.Init().ok());
  const std::string file = WriteFile("f", "hello");
  std::string etag;
  ASSERT_TRUE(Etag(file, &etag).ok());
  ASSERT_TRUE(m.RecordMputProcess("v", "a", file, "up", etag, {"p0"}).ok());
  m.store().Flush();

  mputUploadRecord rec;
  ASSERT_TRUE(m.FetchMputProcess("v", "a", etag, &rec).ok());
  EXPECT_EQ(rec.Etags, Strings{"p0"});
  EXPECT_EQ(rec.UploadId, "up");

  WriteFile("f", "hello, changed");
  ASSERT_TRUE(Etag(file, &etag).ok());
  Status st = m.FetchMputProcess("v", "a", etag, &rec);
  EXPECT_EQ(st.message(), "no mput upload record");
  EXPECT_FALSE(rec.Etags.has_value());
  EXPECT_EQ(rec.UploadId, "");
}

TEST_F(StoreTest, DamagedRecordIsReportedThenDeleted) {
  mputRecordMgr m;
  m.DbDir() = Db();
  ASSERT_TRUE(m.Init().ok());
  ASSERT_TRUE(m.store().WriteRecord(RawRecord("v|a|E", "{not json")).ok());
  mputUploadRecord rec;
  EXPECT_EQ(m.FetchMputProcess("v", "a", "E", &rec).message(), "decode mput record error");
  Status st = m.RecordMputProcess("v", "a", "", "up", "E", {"x"});
  EXPECT_FALSE(st.ok());
  m.store().QueueWrite(std::make_unique<RawRecord>("slow", "{}", 50));
  m.WaitBackgroundJobs();  // applies the queued deletion and closes
  EXPECT_EQ(Raw(Db(), "v|a|E").rfind("<NotFound", 0), 0u);

  MDownloadRecordMgr d;
  d.DbDir() = Db("md");
  ASSERT_TRUE(d.Init().ok());
  ASSERT_TRUE(d.store().WriteRecord(RawRecord("v|a|/p", R"({"BlockList":[0.5]})")).ok());
  MDownloadRecord drec;
  EXPECT_EQ(d.FetchMdownloadProcess("v", "a", "/p", &drec).message(),
            "decode mdownload record error");
  EXPECT_EQ(d.FetchMdownloadProcess("v", "b", "/p", &drec).message(), "no mdownload record found");
}

TEST_F(StoreTest, DownloadStore) {
  MDownloadRecordMgr d;
  d.DbDir() = Db();
  ASSERT_TRUE(d.Init().ok());
  const std::string missing = dir_ + "/nothing-here";
  std::vector<int64_t> blocks{9};
  Status st = d.LoadResumeInfo("v", "a", missing, &blocks);
  EXPECT_EQ(st.message(), "lstat " + missing + ": no such file or directory");
  EXPECT_TRUE(blocks.empty());

  const std::string file = WriteFile("out", "");
  EXPECT_EQ(d.LoadResumeInfo("v", "a", file, &blocks).message(), "no mdownload record found");
  std::vector<int64_t> marks{1, 0, 1};
  ASSERT_TRUE(d.RecordMdownloadProcess("v", "a", file, marks).ok());
  marks[1] = 1;  // the pipeline goes on; the queued record keeps its copy
  // Something still pending when the wait starts: it waits, then closes.
  d.store().QueueWrite(std::make_unique<RawRecord>("slow", "{}", 50));
  d.WaitBackgroundJobs();
  EXPECT_EQ(Raw(Db(), "v|a|" + file), R"({"Vault":"v","Archive":"a","BlockList":[1,0,1],)"
                                      R"("Recordkey":")" + Base64Std("v|a|" + file) + R"("})");
  // Closed for good: nothing reopens it.
  EXPECT_EQ(d.LoadResumeInfo("v", "a", file, &blocks).message(), "no init writedb");
  EXPECT_EQ(d.RecordMdownloadProcess("v", "a", file, marks).message(), "no init writedb");
}

TEST_F(StoreTest, WaitReturnsAtOnceWhenIdleAndLogsWhenItWaits) {
  MDownloadRecordMgr d;
  d.DbDir() = Db();
  ASSERT_TRUE(d.Init().ok());
  auto start = std::chrono::steady_clock::now();
  d.WaitBackgroundJobs();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(log_->str(), "");
  MDownloadRecord rec;
  EXPECT_EQ(d.FetchMdownloadProcess("v", "a", "f", &rec).message(), "no mdownload record found");

  // A store that was never opened has no worker: nothing to wait for.
  MDownloadRecordMgr never;
  never.DeleteMdownloadRecord("v", "a", "f");
  never.WaitBackgroundJobs();

  // The worker's current item is covered, not only the queues: a slow write
  // is in the database once the wait returns.
  d.store().QueueWrite(std::make_unique<RawRecord>("slow", "{}", 200));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker took it
  d.WaitBackgroundJobs();
  EXPECT_NE(log_->str().find("[DEBUG]"), std::string::npos);
  EXPECT_NE(log_->str().find("wait Mdownload recorder background finish...\n"), std::string::npos);
  EXPECT_EQ(Raw(Db(), "slow"), "{}");
}

TEST_F(StoreTest, SecondOpenOfTheSameDatabaseFails) {
  mputRecordMgr a, b;
  a.DbDir() = b.DbDir() = Db();
  ASSERT_TRUE(a.Init().ok());
  Status st = b.Init();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(log_->str().find("[ERROR]"), std::string::npos);
  EXPECT_NE(log_->str().find("open writeleveldb:  IO error: lock "), std::string::npos) << log_->str();
  mputUploadRecord rec;
  EXPECT_EQ(b.FetchMputProcess("v", "a", "E", &rec).message(), "no init writedb");
}

// Many threads save, finish and restart transfers at once. Whatever the
// interleaving, a deletion queued after a thread's last write leaves no
// record, and a write queued after a deletion leaves one.
TEST_F(StoreTest, DeletionNeverOvertakesAnEarlierWrite) {
  mputRecordMgr m;
  m.DbDir() = Db();
  ASSERT_TRUE(m.Init().ok());
  constexpr int kThreads = 4, kKeys = 60;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::string etag = std::to_string(t) + "-" + std::to_string(k);
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(m.RecordMputProcess("v", "a", "", "u", etag, {std::to_string(i)}).ok());
        }
        m.DeleteMputRecord("v", "a", etag);  // finished
        if (k % 2 == 1) {  // and begun again
          ASSERT_TRUE(m.RecordMputProcess("v", "a", "", "u", etag, {"again"}).ok());
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  m.store().Flush();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string etag = std::to_string(t) + "-" + std::to_string(k);
      mputUploadRecord rec;
      Status st = m.FetchMputProcess("v", "a", etag, &rec);
      if (k % 2 == 0) {
        EXPECT_EQ(st.message(), "no mput upload record") << etag;
      } else {
        ASSERT_TRUE(st.ok()) << etag;
        EXPECT_EQ(rec.Etags, Strings{"again"}) << etag;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
