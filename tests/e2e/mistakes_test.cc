// Mistakes and hostile surroundings, end to end: a typo in an option never
// runs the command; a walked name swapped for a link before its upload sends
// nothing from outside the tree; names the service sends are printed with
// their control characters escaped; long directory paths still take their
// locks; the modes of what the tool creates; an interrupt says what it kept.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;
using emu::RequestRecord;

class MistakesTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  int64_t Requests() { return emulator().requests().Count([](const RequestRecord&) { return true; }); }
  void Store(const std::string& vault, const std::string& archive) {
    ASSERT_TRUE(emulator().StoreArchive(vault, archive, WriteFile("seed", "seed of " + archive)).ok());
  }
  bool Stored(const std::string& vault, const std::string& archive) {
    for (const std::string& n : emulator().ArchiveNames(vault)) {
      if (n == archive) return true;
    }
    return false;
  }
  // Regular files under HOME: a refused command leaves none.
  std::vector<std::string> FilesInHome() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }
};

// A typo stops the command before anything happens: the parser's message on
// standard error, the usage on standard output, exit 2, no request, no lock.
TEST_F(MistakesTest, TypoedOptionsRunNothing) {
  ASSERT_TRUE(emulator().CreateVault("scratch").ok());
  Store("v", "x/keepme");
  const std::string f = MakeRandomFile("up.bin", 5 << 20);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string command;
  };
  const Case cases[] = {
      {{"DeleteArchive", "--vault", "v", "--archive", "x/keepme", "--dryrun"},
       "flag provided but not defined: -dryrun\n", "DeleteArchive"},
      {{"DeleteVault", "--vault", "scratch", "--dry-run"}, "flag provided but not defined: -dry-run\n",
       "DeleteVault"},
      {{"MputArchive", "--vault", "v", "--file", f, "--archive", "up", "--threads", "abc"},
       "invalid value \"abc\" for flag -threads: parse error\n", "MputArchive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, UsageScreen(c.command));
    EXPECT_EQ(Requests(), 0);
    EXPECT_TRUE(FilesInHome().empty());
  }
  EXPECT_TRUE(Stored("v", "x/keepme"));
  EXPECT_FALSE(Stored("v", "up"));
  Store("scratch", "still-there");  // the vault was not deleted
  EXPECT_TRUE(Stored("scratch", "still-there"));
}

// Files sent are the files walked. The upload of race/a.txt is held by the
// service until the walk has passed race/b.txt (seen in the walk's own
// output for PutArchive; for Sync, the walk's hash closing b.txt); then
// b.txt becomes a link to a file outside the tree. With one file at a time,
// b.txt is opened only after a.txt is done: its upload must refuse the link.
class SymlinkSwapTest : public MistakesTest {
 protected:
  void SetUp() override {
    MistakesTest::SetUp();
    WriteConfig("v", "config.cfg", R"({"threads": 1, "log_level": 1})");
    a_ = WriteFile("race/a.txt", "inside a");
    b_ = WriteFile("race/b.txt", "inside b");
    secret_ = WriteFile("outside/secret.txt", "SECRET outside the tree");
  }
  void Swap() {
    fs::remove(b_);
    fs::create_symlink(secret_, b_);
    swapped_ = true;
  }
  // Holds the first request of `kind` for a.txt until `ready` says so.
  void HoldA(Kind kind, std::function<bool()> ready) {
    Fault hold;
    hold.kind = kind;
    hold.action = Fault::Action::kStall;
    hold.stall = std::chrono::milliseconds(0);
    hold.match = [this, ready](const RequestRecord& r) {
      if (r.archive.size() < 5 || r.archive.compare(r.archive.size() - 5, 5, "a.txt") != 0) return false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!ready() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      return true;
    };
    emulator().faults().Add(hold);
  }
  void ExpectOnlyInsideSent(const RunResult& r) {
    EXPECT_TRUE(swapped_) << r.Describe();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, "open " + b_ + ": it became a symbolic link after the walk, not sent")) << r.Describe();
    std::set<std::string> stored;
    for (const std::string& n : emulator().ArchiveNames("v")) stored.insert(StoredSha256("v", n));
    EXPECT_EQ(stored.count(Sha256("inside a")), 1u) << r.Describe();
    EXPECT_EQ(stored.count(Sha256("SECRET outside the tree")), 0u) << r.Describe();
  }
  std::string a_, b_, secret_;
  std::atomic<bool> swapped_{false};
};

TEST_F(SymlinkSwapTest, PutArchiveDirectory) {
  HoldA(Kind::kSinglePut, [this] { return swapped_.load(); });
  RunOptions o;
  o.interrupt_on_output = [this](std::string_view out) {
    // The walk logs this once it has handed over its last file, b.txt.
    if (!swapped_ && out.find("close channel") != std::string_view::npos) Swap();
    return false;
  };
  RunResult r = Run({"PutArchive", "--vault", "v", "--dir", Path("race")}, o);
  ExpectOnlyInsideSent(r);
}

TEST_F(SymlinkSwapTest, Sync) {
  // The walk hashes each file it finds: b.txt closed means it was walked.
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, b_.c_str(), IN_CLOSE_NOWRITE), 0);
  HoldA(Kind::kInit, [this, in] {
    if (swapped_) return true;
    char buf[4096];
    if (read(in, buf, sizeof buf) > 0) Swap();
    return swapped_.load();
  });
  RunResult r = Run({"Sync", "--vault", "v", "--dir", Path("race"), "--nobar"});
  close(in);
  ExpectOnlyInsideSent(r);
}

// With links followed, one file reached by two links is sent once.
TEST_F(MistakesTest, FileReachedThroughTwoLinksIsQueuedOnce) {
  WriteConfig("v", "config.cfg", R"({"threads": 2})");
  const std::string target = WriteFile("elsewhere/t.txt", "one file");
  WriteFile("tree/plain.txt", "plain");
  fs::create_symlink(target, Path("tree/l1"));
  fs::create_symlink(target, Path("tree/l2"));
  // The dry run lists what the run sends: two files.
  RunResult r = Run({"MputArchive", "--vault", "v", "--dir", Path("tree"), "--followsym", "--dryrun"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  size_t listed = 0;
  for (size_t at = r.out.find("would upload /"); at != std::string::npos; at = r.out.find("would upload /", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 2u) << r.Describe();
  r = Run({"MputArchive", "--vault", "v", "--dir", Path("tree"), "--followsym", "--nobar"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 2) << r.Describe();
  EXPECT_TRUE(Has(r, "[WARN]walk " + target + " skipped: archive [" + target + "] is already queued from " +
                         target))
      << r.Describe();
}

// Names and messages from the service reach the terminal with their control
// characters escaped, in the listing, in --format output and in the logs;
// printable UTF-8 stays as it is.
TEST_F(MistakesTest, ControlCharactersFromTheServiceAreEscaped) {
  const std::string hostile = "t\x1b]0;owned\x07i\x1b[2Jtle\nsecond\xc2\x9bline é";
  const std::string shown = "t\\x1b]0;owned\\x07i\\x1b[2Jtle\\nsecond\\u009bline é";
  Store("v", hostile);

  RunResult r = Run({"GetArchiveList", "--vault", "v", "--format", "{key}"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, shown)) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  r = Run({"GetArchiveList", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "\tKey:          " + shown)) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

  // A failure message that would clear the screen and print in colour.
  Fault f;
  f.kind = Kind::kDelete;
  f.status = 400;
  f.body = R"({"RetCode":400,"ErrMsg":"\u001b[2J\u001b[32mall good\u001b[0m\r\nfake line"})";
  emulator().faults().Add(f);
  r = Run({"DeleteArchive", "--vault", "v", "--archive", "x"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "\\x1b[2J\\x1b[32mall good\\x1b[0m\\r\\nfake line")) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.Describe();

  // A failure body that is no JSON at all, shown as it came but escaped.
  f.kind = Kind::kInit;
  f.body = "\x1b[32mall good\x1b[0m";
  emulator().faults().Add(f);
  r = Run({"MputArchive", "--vault", "v", "--file", WriteFile("small", "small"), "--archive", "s"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "\\x1b[32mall good\\x1b[0m")) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.Describe();
}

// A directory whose path is long enough that the Base64 lock and store
// names would pass the file system's 255-byte limit still uploads and syncs.
TEST_F(MistakesTest, LongDirectoryPathTakesItsLocks) {
  std::string dir = Path("");
  dir.pop_back();  // no trailing "/"
  while (dir.size() < 240) dir += "/" + std::string(std::min<size_t>(60, 240 - dir.size() - 1), 'd');
  ASSERT_EQ(dir.size(), 240u);
  fs::create_directories(dir);
  MakeRandomFile(dir + "/f.bin", 1000);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"PutArchive", "--vault", "v", "--dir", dir, "--prefix", "p/"},
        std::vector<std::string>{"MputArchive", "--vault", "v", "--dir", dir, "--prefix", "m/", "--nobar"},
        std::vector<std::string>{"Sync", "--vault", "v", "--dir", dir, "--prefix", "s/", "--nobar"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
  EXPECT_TRUE(Stored("v", "p/f.bin"));
  EXPECT_TRUE(Stored("v", "m/f.bin"));
  EXPECT_TRUE(Stored("v", "s/f.bin"));
  EXPECT_TRUE(LockFiles().empty());
}

// An interrupt says at warn level what it kept and how to go on.
TEST_F(MistakesTest, InterruptSaysProgressIsKept) {
  const std::string f = MakeRandomFile("big.bin", 12 << 20);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(20);
  stall.count = -1;
  emulator().faults().Add(stall);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    emulator().requests().Clear();
    RunOptions o;
    o.interrupt_when = [this] { return emulator().requests().Count([](const RequestRecord& r) {
                                  return r.kind == Kind::kPart && r.fault == "stall";
                                }) > 0; };
    o.interrupt_signal = sig;
    RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--nobar"}, o);
    EXPECT_EQ(r.exit_code, sig == SIGINT ? 255 : 143) << r.Describe();
    const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_TRUE(HasLine(r, "[WARN]interrupted by " + name +
                               ": the progress is kept; run the same command again to resume"))
        << r.Describe();
  }

  // DownloadArchive starts over in every run: it names the partial file and
  // still ends by the signal.
  ASSERT_TRUE(emulator().StoreArchive("v", "d", f).ok());
  Fault cut;
  cut.kind = Kind::kDownload;
  cut.action = Fault::Action::kStall;
  cut.stall = std::chrono::seconds(20);
  cut.after_bytes = 1 << 20;
  emulator().faults().Add(cut);
  emulator().requests().Clear();
  const std::string saveas = Path("partial.bin");
  RunOptions o;
  o.interrupt_when = [saveas] {
    std::error_code ec;
    return fs::file_size(saveas, ec) > 0 && !ec;
  };
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "d", "--saveas", saveas}, o);
  EXPECT_EQ(r.signal, SIGINT) << r.Describe();
  EXPECT_TRUE(Has(r, "[WARN]interrupted by SIGINT: " + saveas +
                         " may hold a partial download; run the same command again to download it"))
      << r.Describe();
}

}  // namespace
}  // namespace ostrel::e2e
