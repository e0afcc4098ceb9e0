// The pure parts of the uploads: archive names of a directory run, the
// finish body, block counts, the archive lock set.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "commands/upload.h"
#include "state/lockfile.h"
#include "state/mput_record_mgr.h"
#include "transfer/archive_locks.h"
#include "transfer/multipart.h"
#include "tree/naming.h"

namespace ostrel {
namespace {

TEST(UploadNameRuleTest, TrimPrefixAndSeparators) {
  struct {
    const char* path;
    const char* trimpath;
    const char* prefix;
    bool transwinsep;
    const char* want;
  } cases[] = {
      {"/data/x/y.txt", "", "", false, "/data/x/y.txt"},
      {"/data/x/y.txt", "/data", "", false, "/x/y.txt"},
      {"/data/x/y.txt", "/data", "bak", false, "bak/x/y.txt"},
      {"/data/x/y.txt", "", "bak", false, "baky.txt"},
      {"/d/d/f", "/d", "p", false, "p/f"},  // cut twice with a prefix
      {"/d/d/f", "/d", "", false, "/d/f"},
      {"/database/f", "/data", "", false, "base/f"},  // no path-element check
      {"/other/f", "/data", "", false, "/other/f"},
      {"/other/f", "/data", "p/", false, "p//other/f"},
      {"/w/a\\b\\c", "/w/", "", true, "a/b/c"},
      {"/w/a\\b\\c", "/w/", "", false, "a\\b\\c"},
      {"/w/a\\b", "", "p\\", true, "p/a/b"},  // last element after "/" only
  };
  for (const auto& c : cases) {
    const NameRule rule{c.trimpath, c.prefix, c.transwinsep, /*upload_cuts=*/true};
    EXPECT_EQ(rule.ArchiveName(c.path), c.want)
        << c.path << " trim=" << c.trimpath << " prefix=" << c.prefix;
  }
  EXPECT_EQ(TransWinSep("a\\b\\\\c"), "a/b//c");
}

TEST(MultipartTest, FinishBodyAndBlockCount) {
  EXPECT_EQ(FinishBody({}), "");
  EXPECT_EQ(FinishBody({"\"abc\"", "def"}), "abc,def");
  EXPECT_EQ(FinishBody({"\"\"x\"", "", "y\"\""}), "x,,y");
  EXPECT_EQ(FinishBody({"a", "b", "c", "d", "e"}), "a,b,c,d,e");

  EXPECT_EQ(BlockCount(0, 4194304), 0);
  EXPECT_EQ(BlockCount(1, 4194304), 1);
  EXPECT_EQ(BlockCount(4194304, 4194304), 1);
  EXPECT_EQ(BlockCount(4194305, 4194304), 2);
  EXPECT_EQ(BlockCount(10485760, 4194304), 3);
}

class ArchiveLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("archive_locks_" + std::to_string(getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  static bool Held(const std::string& v, const std::string& a) {
    return std::filesystem::exists(LockDir() + "/" + LockArchive(v, a));
  }
  std::filesystem::path home_;
  std::string old_home_;
};

TEST_F(ArchiveLocksTest, ReleaseAllFreesHeldLocksAndRefusesNewOnes) {
  ArchiveLocks set;
  ASSERT_TRUE(set.Lock("v", "a").ok());
  ASSERT_TRUE(set.Lock("v", "b").ok());
  EXPECT_TRUE(set.Lock("v", "a").IsBusy());  // held, even by this very set
  HeldLock other;
  EXPECT_FALSE(TryToLockArchive("v", "b", &other).ok());
  set.Unlock("v", "b");
  EXPECT_FALSE(Held("v", "b"));

  // Another run's lock that this set failed to take is never removed by it.
  ASSERT_TRUE(TryToLockArchive("v", "other", &other).ok());
  EXPECT_FALSE(set.Lock("v", "other").ok());

  set.ReleaseAll();
  EXPECT_FALSE(Held("v", "a"));
  EXPECT_TRUE(Held("v", "other"));
  Status st = set.Lock("v", "c");
  EXPECT_EQ(st.message(), "interrupted");
  EXPECT_FALSE(Held("v", "c"));
  set.Unlock("v", "a");  // already released: nothing happens
  UnLockArchive(&other);

  {
    ArchiveLockGuard g(nullptr, "v", "g");
    ASSERT_TRUE(g.Lock().ok());
    EXPECT_TRUE(Held("v", "g"));
  }
  EXPECT_FALSE(Held("v", "g"));
}

// What lets a new upload skip hashing its file before the first block: no
// record of the archive at all.
TEST_F(ArchiveLocksTest, RecordStoreTellsWhetherAnArchiveHasRecords) {
  mputRecordMgr m;
  m.DbDir() = (home_ / "db").string();
  ASSERT_TRUE(m.Init().ok());
  EXPECT_FALSE(m.store().MayHaveKeyPrefix("v|a|"));
  ASSERT_TRUE(m.RecordMputProcess("v", "a", "f", "u1", "E", {"x", ""}).ok());
  m.store().Flush();
  EXPECT_TRUE(m.store().MayHaveKeyPrefix("v|a|"));
  EXPECT_TRUE(m.store().MayHaveKeyPrefix("v|"));
  EXPECT_FALSE(m.store().MayHaveKeyPrefix("v|b|"));
  EXPECT_FALSE(m.store().MayHaveKeyPrefix("v|a|F"));
  m.store().Close();

  mputRecordMgr reopened;  // the keys are read back at open
  reopened.DbDir() = m.DbDir();
  ASSERT_TRUE(reopened.Init().ok());
  EXPECT_TRUE(reopened.store().MayHaveKeyPrefix("v|a|"));
  EXPECT_FALSE(reopened.store().MayHaveKeyPrefix("v|b|"));
  reopened.WaitBackgroundJobs();
}

TEST(TaskGroupTest, ManyShortTasksAllRunAndJoin) {
  std::atomic<int> ran{0};
  ThreadPool pool;
  TaskGroup g(&pool);
  for (int i = 0; i < 2000; ++i) g.TrySpawn([&ran] { ran.fetch_add(1); });
  g.JoinAll();
  EXPECT_EQ(ran.load(), 2000);
  g.TrySpawn([&ran] { ran.fetch_add(1); });
}  // the destructor joins the last one

}  // namespace
}  // namespace ostrel
