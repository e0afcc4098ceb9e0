#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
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
  lockParam p{"v", "/data/dir", "/data", "pre/", ""};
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
  EXPECT_EQ(LockFile({"ab", "c", "", "", ""}), LockFile({"a", "bc", "", "", ""}));
  // A directory task whose Dir+Prefix+Trimpath equals an archive name takes
  // the archive's lock.
  EXPECT_EQ(LockFile({"v", "dir/", "x", "y", ""}), LockArchive("v", "dir/yx"));
  EXPECT_NE(LockFile({"v", "d", "p", "t", ""}), LockFile({"v", "d", "t", "p", ""}));
}

// A name the file system can hold stays the Base64 it always was; one that
// it cannot hold (an element over 255 bytes) becomes a fixed-length digest
// of the same text, the same in every run and different for another text.
TEST(LockNames, NamesTooLongForTheFileSystemBecomeADigest) {
  const std::string fits = std::string("v") + std::string(180, 'a');  // 244 Base64 bytes, no "/"
  EXPECT_EQ(LockArchive("v", std::string(180, 'a')), Base64Std(fits));
  const std::string dir = "/" + std::string(239, 'd');  // a 240-byte directory
  const std::string name = LockFile({"v", dir, "", "", ""});
  EXPECT_NE(name, Base64Std("v" + dir));
  EXPECT_EQ(name.size(), 7u + 64u);
  EXPECT_EQ(name.rfind("sha256-", 0), 0u);
  EXPECT_EQ(name, LockFile({"v", dir, "", "", ""}));
  EXPECT_NE(name, LockFile({"w", dir, "", "", ""}));
  // Short elements but a whole name beyond what a path can hold.
  std::string slashes;
  for (int i = 0; i < 5000; ++i) slashes += "\xff\xff\xff";
  EXPECT_EQ(StateName(slashes).rfind("sha256-", 0), 0u);
  EXPECT_EQ(StateName("\xff\xff\xff"), "////");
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
          MputLevelDbDir({s, s, s, s, ""})}) {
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
  lockParam p{"vault", "/some/dir", "", "", ""};
  HeldLock lock;
  ASSERT_TRUE(TryToLock(p, &lock).ok());
  const std::string file = LockDir() + "/" + LockFile(p);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  HeldLock second;
  Status again = TryToLock(p, &second);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.IsBusy());
  EXPECT_EQ(again.message(), "lock " + file + ": held by another process");
  second.Release();  // a failed take holds nothing: the first lock stays
  EXPECT_TRUE(fs::exists(file));
  // The archive lock of the same text is the same file.
  EXPECT_FALSE(TryToLockArchive("vault", "/some/dir", &second).ok());

  Unlock(&lock);
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  Unlock(&lock);  // not held: nothing happens
  ASSERT_TRUE(TryToLockArchive("vault", "/some/dir", &second).ok());
  {
    HeldLock moved = std::move(second);  // ownership moves, the lock stays
    second.Release();
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(TryToLock(p, &lock).ok());
  }  // released by the destructor
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(TryToLock(p, &lock).ok());
}

// What a run killed with SIGKILL leaves: the lock file, held by nobody. The
// next run takes it over; a live holder keeps everybody out.
TEST_F(HomeTest, LockOfADeadProcessIsTakenOver) {
  const lockParam p{"v", "/dead", "", "", ""};
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HeldLock lock;
    const char c = TryToLock(p, &lock).ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char wait;
    (void)!::read(done[0], &wait, 1);  // killed while waiting here
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  HeldLock mine;
  EXPECT_TRUE(TryToLock(p, &mine).IsBusy());

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string file = LockDir() + "/" + LockFile(p);
  ASSERT_TRUE(fs::exists(file));  // left behind
  Status st = TryToLock(p, &mine);
  EXPECT_TRUE(st.ok()) << st.message();
  HeldLock other;
  EXPECT_TRUE(TryToLock(p, &other).IsBusy());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(HomeTest, NameWithSlashTakesItsLock) {
  // "???" encodes to "Pz8/": a lock path with a sub-directory.
  ASSERT_NE(LockArchive("v", "??").find('/'), std::string::npos);
  ASSERT_NE(LockArchive("", "???").find('/'), std::string::npos);
  HeldLock a, b;
  Status st = TryToLockArchive("", "???", &a);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(TryToLockArchive("", "???", &b).ok());
  EXPECT_TRUE(fs::is_regular_file(LockDir() + "/Pz8"));  // trailing "/" cleaned away
  UnLockArchive(&a);
  EXPECT_TRUE(TryToLockArchive("", "???", &b).ok());
  // A longer name with "/" in the middle.
  std::string archive = "\xff\xff\xff" "abc";
  std::string name = LockArchive("v", archive);
  ASSERT_EQ(name, "dv///2FiYw==");
  EXPECT_TRUE(TryToLockArchive("v", archive, &a).ok());
  EXPECT_TRUE(fs::exists(JoinPath({LockDir(), name})));
  UnLockArchive(&a);
  EXPECT_FALSE(fs::exists(JoinPath({LockDir(), name})));
}

TEST_F(HomeTest, EmptyHomeUsesTheWorkingDirectory) {
  const auto cwd = fs::current_path();
  fs::current_path(home_);
  ::setenv("HOME", "", 1);
  HeldLock lock;
  Status st = TryToLockArchive("v", "a", &lock);
  fs::current_path(cwd);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(fs::is_regular_file(fs::path(home_) / ".ostrel/lock" / LockArchive("v", "a")));
}

// A lock that cannot be taken for any reason but another run is reported as
// what it is, naming the path, and not as busy.
TEST_F(HomeTest, UnwritableLockDirectoryIsReported) {
  // HOME is a regular file: nothing can be created below it.
  const std::string file = home_ + "/plain";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::setenv("HOME", file.c_str(), 1);
  HeldLock lock;
  Status st = TryToLockArchive("v", "a", &lock);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.IsBusy());
  EXPECT_EQ(st.message(), "mkdir " + file + "/.ostrel/lock: not a directory");

  // The lock directory is there but cannot be written (checked where
  // permissions bind: root writes anywhere).
  ::setenv("HOME", home_.c_str(), 1);
  fs::create_directories(LockDir());
  fs::permissions(LockDir(), fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {
    st = TryToLockArchive("v", "a", &lock);
    EXPECT_FALSE(st.IsBusy());
    EXPECT_EQ(st.message(),
              "open " + LockDir() + "/" + LockArchive("v", "a") + ": permission denied");
  }
  fs::permissions(LockDir(), fs::perms::owner_all);
}

// Several processes race for one lock while its owner releases and takes it
// again: never two owners at once. Each racer takes the lock, checks that
// nobody else is inside (a counter file it creates exclusively), and leaves.
TEST_F(HomeTest, ProcessesRaceForOneLock) {
  constexpr int kRacers = 6;
  constexpr int kRounds = 200;
  const lockParam p{"v", "/race", "", "x/", ""};
  const std::string inside = home_ + "/inside";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
      int taken = 0, overlaps = 0;
      for (int r = 0; r < kRounds; ++r) {
        HeldLock lock;
        if (!TryToLock(p, &lock).ok()) continue;
        ++taken;
        const int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) {
          ++overlaps;
          continue;
        }
        ::close(fd);
        ::unlink(inside.c_str());
      }
      ::_exit(overlaps > 0 ? 2 : taken > 0 ? 0 : 1);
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
    EXPECT_NE(WEXITSTATUS(status), 2) << "two owners at once";
    if (WEXITSTATUS(status) == 0) ++winners;
  }
  EXPECT_GE(winners, 1);
  // Every owner released: the lock is free and no file is left.
  EXPECT_FALSE(fs::exists(LockDir() + "/" + LockFile(p)));
  HeldLock lock;
  EXPECT_TRUE(TryToLock(p, &lock).ok());
}

}  // namespace
}  // namespace ostrel
