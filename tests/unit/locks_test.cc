#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "state/appdir.h"
#include "state/lockfile.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// A fresh HOME per test, restored afterwards.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    had_home_ = old != nullptr;
    if (old) old_home_ = old;
    char tmpl[] = "/tmp/ostrel-locks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (had_home_) {
      ::setenv("HOME", old_home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_;
  std::string old_home_;
  bool had_home_ = false;
};

TEST(CleanPath, BehavesAsAPathJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"a//b/", "a/b"},     {"/home/u/", "/home/u"},
      {"a/./b", "a/b"},  {"a/../b", "b"},      {"/../a", "/a"},      {"../a/..", ".."},
      {"a/b/../../..", ".."}, {"//x//y//", "/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(JoinPath({"", ".ostrel"}), ".ostrel");
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"/home/u/", ".ostrel", "lock", "/ab"}), "/home/u/.ostrel/lock/ab");
}

TEST_F(HomeTest, PathsUnderHome) {
  ::setenv("HOME", "/home/u/", 1);
  lockParam p{"v", "/data/dir", "/data", "pre/"};
  const std::string name = Base64Std("v/data/dirpre//data");  // Prefix before Trimpath
  EXPECT_EQ(LockFile(p), name);
  EXPECT_EQ(AppDir(), "/home/u/.ostrel");
  EXPECT_EQ(MputDir(), "/home/u/.ostrel/mput");
  EXPECT_EQ(SyncDir(), "/home/u/.ostrel/sync");
  EXPECT_EQ(MdownloadDir(), "/home/u/.ostrel/mdownload");
  EXPECT_EQ(LockDir(), "/home/u/.ostrel/lock");
  EXPECT_EQ(MputLevelDbDir(p), JoinPath({"/home/u/.ostrel/mput/leveldb", name}));
  EXPECT_EQ(SyncLevelDbDir(p), JoinPath({"/home/u/.ostrel/sync/leveldb", name}));
  EXPECT_EQ(MdownloadLevelDbDir("v", "a.bin"),
            "/home/u/.ostrel/mdownload/leveldb/" + Base64Std("va.bin"));

  ::setenv("HOME", "", 1);
  EXPECT_EQ(AppDir(), ".ostrel");
  EXPECT_EQ(LockDir(), ".ostrel/lock");
  ::unsetenv("HOME");
  EXPECT_EQ(MputDir(), ".ostrel/mput");
}

TEST(LockNames, ConcatenationsThatCoincideShareOneName) {
  EXPECT_EQ(LockFile({"ab", "c", "", ""}), LockFile({"a", "bc", "", ""}));
  // A directory task whose Dir+Prefix+Trimpath equals an archive name takes
  // the archive's lock.
  EXPECT_EQ(LockFile({"v", "dir/", "x", "y"}), LockArchive("v", "dir/yx"));
  EXPECT_NE(LockFile({"v", "d", "p", "t"}), LockFile({"v", "d", "t", "p"}));
}

// No vault, directory or archive name can put a lock or a database outside
// its directory: the Base64 name has no "." or ".." element.
TEST_F(HomeTest, NamesCannotEscapeTheStateDirectory) {
  std::mt19937 rng(7);
  std::vector<std::string> nasty = {"../../etc/passwd", "/..", "..", ".", "a/../../b",
                                    std::string("\0/..\xff", 5), "", "////"};
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = "./\xfe\xff?>a"[rng() % 7];
    nasty.push_back(s);
  }
  const std::string lockdir = LockDir() + "/";
  const std::string dbdir = MdownloadDir() + "/leveldb/";
  for (const auto& s : nasty) {
    for (const std::string& path :
         {JoinPath({LockDir(), LockArchive("v", s)}), MdownloadLevelDbDir(s, s),
          MputLevelDbDir({s, s, s, s})}) {
      EXPECT_EQ(CleanPath(path), path);
      EXPECT_EQ(path.find("/../"), std::string::npos) << path;
      EXPECT_EQ(path.find("/./"), std::string::npos) << path;
    }
    if (!s.empty()) {
      EXPECT_EQ(JoinPath({LockDir(), LockArchive("v", s)}).rfind(lockdir, 0), 0u);
      EXPECT_EQ(MdownloadLevelDbDir("v", s).rfind(dbdir, 0), 0u);
    }
  }
}

TEST_F(HomeTest, TakeReleaseRetake) {
  lockParam p{"vault", "/some/dir", "", ""};
  ASSERT_TRUE(TryToLock(p).ok());
  const std::string file = LockDir() + "/" + LockFile(p);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  Status again = TryToLock(p);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "open " + file + ": file exists");
  // The archive lock of the same text is the same file.
  EXPECT_FALSE(TryToLockArchive("vault", "/some/dir").ok());

  Unlock(p);
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  Unlock(p);  // not held: nothing happens
  UnLockArchive("nobody", "nothing");
  EXPECT_TRUE(TryToLockArchive("vault", "/some/dir").ok());
  UnLockArchive("vault", "/some/dir");
  EXPECT_TRUE(TryToLock(p).ok());
  Unlock(p);
}

TEST_F(HomeTest, NameWithSlashTakesItsLock) {
  // "???" encodes to "Pz8/": a lock path with a sub-directory.
  ASSERT_NE(LockArchive("v", "??").find('/'), std::string::npos);
  ASSERT_NE(LockArchive("", "???").find('/'), std::string::npos);
  Status st = TryToLockArchive("", "???");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(TryToLockArchive("", "???").ok());
  EXPECT_TRUE(fs::is_regular_file(LockDir() + "/Pz8"));  // trailing "/" cleaned away
  UnLockArchive("", "???");
  EXPECT_TRUE(TryToLockArchive("", "???").ok());
  // A longer name with "/" in the middle.
  std::string archive = "\xff\xff\xff" "abc";
  std::string name = LockArchive("v", archive);
  ASSERT_EQ(name, "dv///2FiYw==");
  EXPECT_TRUE(TryToLockArchive("v", archive).ok());
  EXPECT_TRUE(fs::exists(JoinPath({LockDir(), name})));
  UnLockArchive("v", archive);
  EXPECT_FALSE(fs::exists(JoinPath({LockDir(), name})));
}

TEST_F(HomeTest, EmptyHomeUsesTheWorkingDirectory) {
  const auto cwd = fs::current_path();
  fs::current_path(home_);
  ::setenv("HOME", "", 1);
  Status st = TryToLockArchive("v", "a");
  fs::current_path(cwd);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(fs::is_regular_file(fs::path(home_) / ".ostrel/lock" / LockArchive("v", "a")));
}

TEST_F(HomeTest, UnwritableLockDirectoryIsReported) {
  // HOME is a regular file: nothing can be created below it.
  const std::string file = home_ + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("HOME", file.c_str(), 1);
  Status st = TryToLockArchive("v", "a");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not a directory"), std::string::npos) << st.message();
}

// Several processes race for one lock: exactly one wins; after it releases,
// a later process wins again.
TEST_F(HomeTest, ProcessesRaceForOneLock) {
  constexpr int kRacers = 8;
  const lockParam p{"v", "/race", "", "x/"};
  for (int round = 0; round < 3; ++round) {
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start together when the pipe closes
        ::_exit(TryToLock(p).ok() ? 0 : 1);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    int winners = 0;
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) ++winners;
    }
    EXPECT_EQ(winners, 1) << "round " << round;
    EXPECT_FALSE(TryToLock(p).ok());  // still held by the winner's file
    Unlock(p);
  }
}

}  // namespace
}  // namespace ostrel
