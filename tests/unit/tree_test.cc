// The tree run's pure parts and its local pieces: the naming rules both
// ways, the opening of paths below a target without following links, the
// walk as a source, and the run's bound on tasks at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/term_text.h"
#include "tree/beneath.h"
#include "tree/naming.h"
#include "tree/restore_file.h"
#include "tree/source.h"
#include "tree/tree_run.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(NameRuleTest, UploadAndSyncRulesDifferOnlyInTheirCuts) {
  // With trimpath "/d" and prefix "p", "/d/d/f" loses "/d" twice for an upload, leaving "/f" and
  // so "p/f"; Sync cuts once, leaving "/d/f" and so "p/d/f". With a prefix but an empty trimpath,
  // both keep just the last path element. A trimpath that does not match leaves the path whole
  // behind the prefix.
  struct {
    const char* path;
    const char* trimpath;
    const char* prefix;
    const char* upload;
    const char* sync;
  } cases[] = {
      {"/data/a/b.txt", "", "", "/data/a/b.txt", "/data/a/b.txt"},
      {"/data/a/b.txt", "/data/", "", "a/b.txt", "/data/a/b.txt"},  // Sync trims only with a prefix
      {"/data/a/b.txt", "/data/", "backup/", "backup/a/b.txt", "backup/a/b.txt"},
      {"/data/a/b.txt", "", "backup/", "backup/b.txt", "backup/b.txt"},
      {"/d/d/f", "/d", "p", "p/f", "p/d/f"},  // the uploads cut twice
      {"/other/f", "/data", "p/", "p//other/f", "p//other/f"},
  };
  for (const auto& c : cases) {
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((NameRule{c.trimpath, c.prefix, false, /*upload_cuts=*/true}.ArchiveName(c.path)),
              c.upload)
        << c.path;
    EXPECT_EQ(SyncArchiveName(c.path, c.trimpath, c.prefix, false), c.sync) << c.path;
  }
  // The last argument turns backslashes into slashes: "a\b" is left after the cut and becomes
  // "a/b" behind "p/".
  EXPECT_EQ(SyncArchiveName("/w/a\\b", "/w/", "p/", true), "p/a/b");
}

// One archive name, one path: a second path under a taken name is refused
// naming both and the way out; the same path again (a link followed to a
// file walked too) is one file; hard links (two paths) keep their names;
// a name the service cannot store is refused and claims nothing.
TEST(RunNamesTest, OneNameOnePathAndOnlyUtf8) {
  RunNames names("/data", NameRule{"", "p/", false, true});
  Status why;
  EXPECT_EQ(names.Check("/data/x/a.txt", "p/a.txt", &why), RunNames::Verdict::kSend);
  EXPECT_EQ(names.Check("/data/x/a.txt", "p/a.txt", &why), RunNames::Verdict::kAgain);
  EXPECT_EQ(names.Check("/data/y/a.txt", "p/a.txt", &why), RunNames::Verdict::kRefused);
  EXPECT_EQ(why.message(),
            "archive [p/a.txt] is the name of /data/x/a.txt already: two files cannot share one "
            "archive; --trimpath /data/ keeps the directories below /data/ in the names");
  EXPECT_EQ(names.Check("/data/h1", "p/h1", &why), RunNames::Verdict::kSend);
  EXPECT_EQ(names.Check("/data/h2", "p/h2", &why), RunNames::Verdict::kSend);
  EXPECT_EQ(names.Check("/data/caf\xe9", "p/caf\xe9", &why), RunNames::Verdict::kRefused);
  EXPECT_EQ(why.message(), "not valid UTF-8: the service stores only UTF-8 names");
  EXPECT_EQ(names.Check("/data/z/caf\xe9", "p/caf\xe9", &why), RunNames::Verdict::kRefused);
  EXPECT_EQ(why.message(), "not valid UTF-8: the service stores only UTF-8 names");
}

TEST(RunNamesTest, ValidUtf8) {
  const struct {
    const char* s;
    bool ok;
  } cases[] = {
      {"", true},           {"plain/a.txt", true},     {"caf\xc3\xa9", true},
      {"\xe2\x80\xae", true}, {"\xf0\x9f\x98\x80", true}, {"\xf4\x8f\xbf\xbf", true},
      {"caf\xe9", false},   {"\xc3", false},           {"\x80", false},
      {"\xc0\xaf", false},  {"\xe0\x80\xaf", false},   {"\xed\xa0\x80", false},  // overlong, surrogate
      {"\xf4\x90\x80\x80", false},  {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.s), c.ok) << TermSafe(c.s);
}

TEST(RestorePathTest, NamesBecomePathsBelowTheTargetOrAreRefused) {
  struct {
    // A std::string, since a const char* would end at the NUL byte and the row that holds one
    // would then test plain "a".
    std::string name;
    const char* prefix;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"b/x/y.txt", "b/", "x/y.txt"},
      {"/etc/x", "", "etc/x"},  // a leading "/" is removed
      {"//a//b", "", "a/b"},
      {"b/with space/ünï.txt", "b/", "with space/ünï.txt"},
      {"b/", "b/", nullptr},  // empty after the prefix
      {"b", "b", nullptr},
      {"/", "", nullptr},
      {"../x", "", nullptr},
      {"a/../../x", "", nullptr},
      {"a/./b", "", nullptr},
      {"a/..", "", nullptr},
      {".", "", nullptr},
      {"a/b/", "", nullptr},  // names a directory
      {std::string("a\0b", 3), "", nullptr},
      {"c/x", "b/", nullptr},  // not under the prefix
      {"..x/y..", "", "..x/y.."},  // dots inside a name are fine
  };
  for (const auto& c : cases) {
    std::string rel;
    Status st = RestorePath(c.name, c.prefix, &rel);
    if (c.want == nullptr) {
      EXPECT_FALSE(st.ok()) << c.name << " gave " << rel;
      // A refusal must leave the output empty, so a caller cannot pick up a partly built path.
      EXPECT_EQ(rel, "");
    } else {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.message();
      EXPECT_EQ(rel, c.want);
    }
  }
}

// Temporary names of a restore: fresh ones differ and stay within
// NAME_MAX, and every shape of ours (the current one and the stable one of
// earlier versions) is recognised, so no archive is restored onto one.
TEST(RestoreTempNameTest, OurShapesAreRecognisedAndOtherNamesAreNot) {
  const std::string a = NewTempName("a.txt"), b = NewTempName("a.txt");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind(".a.txt.ostrel-part-", 0), 0u) << a;
  const std::string long_base(250, 'x');
  for (const std::string& base : {std::string("a.txt"), long_base, std::string(255, 'y')}) {
    for (const std::string& name : {NewTempName(base), StableTempName(base)}) {
      EXPECT_LE(name.size(), 255u) << name;
      EXPECT_TRUE(IsTempName(name)) << name;
    }
  }
  for (const char* other : {"a.ostrel-part", ".ostrel-partner", ".a.ostrel-part-xyz", ".hidden",
                            ".a.ostrel-part.txt", "x", ".", ".ostrel-par"}) {
    EXPECT_FALSE(IsTempName(other)) << other;
  }
  EXPECT_FALSE(CheckRestoredPath("d/.a.ostrel-part", "/t/d/.a.ostrel-part").ok());
  EXPECT_FALSE(CheckRestoredPath(a, "/t/" + a).ok());
  EXPECT_TRUE(CheckRestoredPath("d/.ostrel-part.d/x", "/t/d/.ostrel-part.d/x").ok());
  // PATH_MAX counts the terminating NUL: 4095 bytes is the longest path.
  EXPECT_TRUE(CheckRestoredPath("x", std::string(4095, 'p')).ok());
  Status st = CheckRestoredPath("x", std::string(4096, 'p'));
  EXPECT_EQ(st.message(), "is a path of 4096 bytes: longer than PATH_MAX (4096)");
}

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tree_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/d");
    // Lies beside the directory the test opens as its target, so anything that turns up here was
    // made through the link.
    fs::create_directories(root_ + "/outside");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_;
};

TEST_F(BeneathTest, MakesDirectoriesAndNeverFollowsALink) {
  fs::create_directory_symlink(root_ + "/outside", root_ + "/d/link");
  BeneathDir target;
  ASSERT_TRUE(BeneathDir::Open(root_ + "/d", false, &target).ok());

  ParentDir parent;
  std::string base;
  ASSERT_TRUE(target.Parent("a/b/c.txt", /*create=*/true, &parent, &base).ok());
  EXPECT_EQ(base, "c.txt");
  EXPECT_TRUE(fs::is_directory(root_ + "/d/a/b"));
  const int fd = openat(parent.fd(), base.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::exists(root_ + "/d/a/b/c.txt"));
  struct stat st_at;
  EXPECT_EQ(fstatat(parent.fd(), "c.txt", &st_at, AT_SYMLINK_NOFOLLOW), 0);

  Status st = target.Parent("link/x", true, &parent, &base);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("symbolic link"), std::string::npos) << st.message();
  st = target.Parent("link/deeper/x", true, &parent, &base);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(fs::is_empty(root_ + "/outside"));

  // Without create a missing directory is NotFound, and nothing is made.
  st = target.Parent("new/x", false, &parent, &base);
  EXPECT_TRUE(st.IsNotFound()) << st.message();
  EXPECT_FALSE(fs::exists(root_ + "/d/new"));
  // A file where a directory is needed.
  std::ofstream(root_ + "/d/file") << "x";
  EXPECT_FALSE(target.Parent("file/x", true, &parent, &base).ok());
}

// A source of n items named i0, i1, ...
class CountingSource : public ItemSource {
 public:
  explicit CountingSource(int n) : n_(n) {}
  bool Next(TreeItem* item) override {
    if (i_ == n_) return false;
    *item = TreeItem();
    item->path = "i" + std::to_string(i_++);
    item->size = 10;
    return true;
  }
  // A fixed number, unrelated to the items, which the run has to hand on as its unread count.
  int64_t Failures() const override { return 2; }

 private:
  int n_, i_ = 0;
};

class Events : public FileEventSink {
 public:
  void OnFile(const FileEvent& e) override { got.push_back(e); }
  std::vector<FileEvent> got;
};

TEST(TreeRunTest, BoundsTasksSettlesFilteredItemsAndReportsEachFileOnce) {
  TreeRun::Options o;
  o.threads = 3;
  TreeRun run(o);
  Events events;
  run.AddSink(&events);
  std::atomic<int> running{0}, most{0};
  CountingSource source(40);
  // The first callback may settle an item by returning its result; nullopt passes it on to the
  // second, which does the work. i5 and i6 therefore never reach the second callback.
  run.Dispatch(
      source,
      [](TreeItem& item) -> std::optional<FileResult> {
        if (item.path == "i5") return FileResult{Outcome::kUpToDate, Status::OK(), "", false};
        if (item.path == "i6") return FileResult{Outcome::kFailed, Status::Error("bad"), "", false};
        return std::nullopt;
      },
      [&](const TreeItem& item, FileProgress*) {
        const int now = ++running;
        // Raises the peak to now unless it is already as high. A failed exchange reloads m, so the
        // loop compares again with what another task stored.
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Holds the task open long enough for others to overlap it; without this the peak might
        // stay at 1 and the lower bound below would fail.
        usleep(2000);
        --running;
        FileResult r;
        if (item.path == "i7") r.replaced = true;
        return r;
      });
  run.Wait();
  const RunCounts c = run.counts();
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2);
  // 40 items less the two settled early gives 38, and 38 times 10 bytes gives 380. i7 counts both
  // as sent and as replaced.
  EXPECT_EQ(c.sent, 38);
  EXPECT_EQ(c.up_to_date, 1);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(c.replaced, 1);
  EXPECT_EQ(c.bytes, 380);
  EXPECT_EQ(c.unread, 2);
  ASSERT_EQ(events.got.size(), 40u);
  int failed = 0;
  for (const FileEvent& e : events.got) {
    if (e.outcome == Outcome::kFailed) {
      ++failed;
      EXPECT_EQ(e.path, "i6");
      EXPECT_EQ(e.error, "bad");
    }
  }
  EXPECT_EQ(failed, 1);
}

// Events that are no file's result (Sync's extras) reach the sinks and
// change no count.
TEST(TreeRunTest, ToldEventsReachTheSinksUncounted) {
  TreeRun run(TreeRun::Options{});
  Events events;
  run.AddSink(&events);
  FileEvent e;
  e.archive = "bak/gone.txt";
  e.outcome = Outcome::kExtra;
  run.Tell(e);
  e.outcome = Outcome::kDeleted;
  run.Tell(e);
  ASSERT_EQ(events.got.size(), 2u);
  EXPECT_STREQ(OutcomeName(events.got[0].outcome), "extra");
  EXPECT_STREQ(OutcomeName(events.got[1].outcome), "deleted");
  const RunCounts c = run.counts();
  EXPECT_EQ(c.sent + c.up_to_date + c.skipped + c.failed, 0);
}

// The dry mode: the same filter and task, every item on the dispatching
// thread in the source's order, listed instead of counted; links told from
// another thread (the walk's) are listed after the files, other skipped
// entries not at all, and the source's unread entries count as failures.
TEST(TreeRunTest, DryModeListsEachItemInOrderOnTheDispatchingThread) {
  std::fflush(stdout);
  char out_name[] = "/tmp/tree-dry-XXXXXX";
  const int out = mkstemp(out_name);
  ASSERT_GE(out, 0);
  const int saved = dup(1);
  ASSERT_EQ(dup2(out, 1), 1);

  DryRunList list;
  TreeRun::Options o;
  o.threads = 4;
  o.dry = &list;
  TreeRun run(o);
  Events events;
  run.AddSink(&events);
  const std::thread::id me = std::this_thread::get_id();
  bool off_thread = false, share_given = false;
  CountingSource source(5);
  std::thread walk([link = run.LinkHook(), other = run.SkipHook()] {
    link("/t/link");
    other("/t/fifo");
  });
  walk.join();
  run.Dispatch(
      source,
      [](TreeItem& item) -> std::optional<FileResult> {
        if (item.path == "i1") return FileResult{Outcome::kFailed, Status::Error("refused"), "", false};
        if (item.path == "i2") return FileResult{Outcome::kUpToDate, Status::OK(), "", false};
        item.archive = "a/" + item.path;
        return std::nullopt;
      },
      [&](const TreeItem& item, FileProgress* share) {
        off_thread = off_thread || std::this_thread::get_id() != me;
        share_given = share_given || share != nullptr;
        FileResult r;
        if (item.path == "i4") r = FileResult{Outcome::kFailed, Status::Error("unreadable"), "", false};
        r.size = 7;
        return r;
      });
  run.Wait();
  const Status finished = list.Finish("Test");

  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(out_name);
  std::vector<std::string> would;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("would ", 0) == 0) would.push_back(line);
  }
  close(out);
  unlink(out_name);
  EXPECT_FALSE(off_thread);
  EXPECT_FALSE(share_given);
  EXPECT_EQ(would, (std::vector<std::string>{"would upload i0 as a/i0 (7 bytes)",
                                              "would upload i3 as a/i3 (7 bytes)",
                                              "would skip symbolic link /t/link",
                                              "would upload 2 files (14 bytes)",
                                              "would skip 1 symbolic link (--followsym follows them)"}));
  EXPECT_EQ(list.failures(), 4);  // i1, i4 and the source's two unread entries
  EXPECT_FALSE(finished.ok());
  EXPECT_TRUE(events.got.empty());
  const RunCounts c = run.counts();
  EXPECT_EQ(c.sent + c.up_to_date + c.skipped + c.failed + c.unread, 0);
}

}  // namespace
}  // namespace ostrel
