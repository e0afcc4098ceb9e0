#include "local/walk.h"
#include "local/walked_file.h"
#include "local/etag.h"
#include "local/file_range.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace ostrel {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("walk_test_" + std::to_string(getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "t" / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  void File(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << rel;
  }
  std::vector<std::string> Walk(const std::string& dir, bool followsym, WalkResult* res = nullptr) {
    std::vector<std::string> got;
    WalkResult r = WalkFiles(dir, followsym, [&](const WalkEntry& e) {
      got.push_back(e.path);
      return true;
    });
    if (res) *res = r;
    return got;
  }
  fs::path root_;
};

TEST(AbsPathTest, GoForms) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},          {"//a//b/", "/a/b"}, {"/./a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},     {"/d/d/f", "/d/d/f"}, {"/a/b/../../c", "/c"},
  };
  for (auto& c : cases) EXPECT_EQ(AbsPath(c.in), c.want) << c.in;
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(AbsPath(""), cwd);
  EXPECT_EQ(AbsPath("./x/../y//"), cwd + "/y");
}

// Depth first, the names of each directory in byte order (so the directory
// "a" comes before the names "a b" and "a.b"), each subdirectory before the
// next name.
TEST_F(WalkTest, ByteOrderDepthFirstAbsolute) {
  for (const char* f : {"b", "a/z", "a/b/c", "B", "a b", "a.b", "\xc3\xa9"}) File(f);
  const std::string r = root_.string();
  EXPECT_EQ(Walk(r, false), (std::vector<std::string>{r + "/B", r + "/a/b/c", r + "/a/z",
                                                       r + "/a b", r + "/a.b", r + "/b",
                                                       r + "/\xc3\xa9"}));
  // A relative root gives absolute, cleaned paths.
  const fs::path old = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(Walk("./a//b/", false), (std::vector<std::string>{r + "/a/b/c"}));
  fs::current_path(old);
}

TEST_F(WalkTest, LinksSkippedOrFollowedByResolvedPath) {
  File("t/f");
  File("other/g");
  File("other/sub/h");
  fs::create_symlink(root_ / "other", root_ / "t" / "dirlink");
  fs::create_symlink(root_ / "other" / "g", root_ / "t" / "filelink");
  fs::create_symlink(root_ / "t", root_ / "rootlink");
  const std::string r = root_.string();

  WalkResult res;
  EXPECT_EQ(Walk(r + "/t", false, &res), (std::vector<std::string>{r + "/t/f"}));
  EXPECT_EQ(res.links_skipped, 2);
  EXPECT_EQ(res.entries, 3);
  // A root that is itself a link is the directory it names, walked under
  // the name given; under --followsym it is resolved as every link is.
  EXPECT_EQ(Walk(r + "/rootlink", false), (std::vector<std::string>{r + "/rootlink/f"}));

  EXPECT_EQ(Walk(r + "/t", true),
            (std::vector<std::string>{r + "/other/g", r + "/other/sub/h", r + "/t/f",
                                      r + "/other/g"}));
  EXPECT_EQ(Walk(r + "/rootlink", true),
            (std::vector<std::string>{r + "/other/g", r + "/other/sub/h", r + "/t/f",
                                      r + "/other/g"}));
  // An empty root: no entry at all.
  fs::create_directories(root_ / "empty");
  EXPECT_TRUE(Walk(r + "/empty", false, &res).empty());
  EXPECT_EQ(res.entries, 0);
  EXPECT_EQ(res.errors, 0);
}

TEST_F(WalkTest, LinkCyclesEndAndDirectoriesAreWalkedOnce) {
  File("t/a/f");
  fs::create_symlink(root_ / "t", root_ / "t" / "a" / "up");      // cycle to an ancestor
  fs::create_symlink(root_ / "t" / "a", root_ / "t" / "again");  // second way into a/
  fs::create_symlink("self", root_ / "t" / "self");              // a link to itself
  WalkResult res;
  const std::vector<std::string> got = Walk((root_ / "t").string(), true, &res);
  EXPECT_EQ(got, (std::vector<std::string>{(root_ / "t/a/f").string()}));
  EXPECT_EQ(res.errors, 1);  // the self link cannot be resolved
}

TEST_F(WalkTest, ErrorsAreCountedAndTheWalkGoesOn) {
  File("t/a");
  File("t/locked/x");
  File("t/z");
  fs::create_symlink(root_ / "missing", root_ / "t" / "dangling");
  const bool root_user = geteuid() == 0;
  if (!root_user) fs::permissions(root_ / "t" / "locked", fs::perms::none);

  WalkResult res;
  std::vector<std::string> got = Walk((root_ / "t").string(), true, &res);
  const std::string r = root_.string();
  std::vector<std::string> want{r + "/t/a"};
  if (root_user) want.push_back(r + "/t/locked/x");
  want.push_back(r + "/t/z");
  EXPECT_EQ(got, want);
  EXPECT_EQ(res.errors, root_user ? 1 : 2);
  EXPECT_EQ(res.files, static_cast<int64_t>(want.size()));

  // A missing root is one error, not a crash.
  Walk(r + "/nope", false, &res);
  EXPECT_EQ(res.errors, 1);
  EXPECT_EQ(res.files, 0);
}

TEST_F(WalkTest, SpecialFilesSkippedAndVisitorCanStop) {
  File("t/a");
  File("t/b");
  ASSERT_EQ(mkfifo((root_ / "t" / "fifo").c_str(), 0600), 0);
  WalkResult res;
  EXPECT_EQ(Walk((root_ / "t").string(), false, &res).size(), 2u);
  EXPECT_EQ(res.errors, 0);
  EXPECT_EQ(res.others_skipped, 1);

  int seen = 0;
  res = WalkFiles((root_ / "t").string(), false, [&](const WalkEntry&) { return ++seen < 1; });
  EXPECT_TRUE(res.stopped);
  EXPECT_EQ(seen, 1);
}


// The hooks: a directory not taken is never entered (its entries are never
// asked about), a file not taken is not visited, and the links skipped are
// told and counted (those not taken are not).
TEST_F(WalkTest, HooksFilterAndTellSkippedLinks) {
  File("t/a.txt");
  File("t/b.tmp");
  File("t/skip/deep/c.txt");
  File("t/keep/d.txt");
  fs::create_symlink(root_ / "t" / "a.txt", root_ / "t" / "link");
  fs::create_symlink(root_ / "t" / "a.txt", root_ / "t" / "skip" / "link2");
  const std::string r = root_.string();
  std::vector<std::string> asked, links;
  WalkHooks hooks;
  hooks.keep = [&](std::string_view rel, bool is_dir) {
    asked.push_back(std::string(rel) + (is_dir ? "/" : ""));
    return rel != "skip" && rel.substr(rel.size() < 4 ? 0 : rel.size() - 4) != ".tmp";
  };
  hooks.skipped_link = [&](const std::string& path) { links.push_back(path); };
  std::vector<std::string> got;
  WalkResult res = WalkFiles(
      r + "/t", false,
      [&](const WalkEntry& e) {
        got.push_back(e.path);
        return true;
      },
      false, &hooks);
  EXPECT_EQ(got, (std::vector<std::string>{r + "/t/a.txt", r + "/t/keep/d.txt"}));
  EXPECT_EQ(asked, (std::vector<std::string>{"a.txt", "b.tmp", "keep/", "keep/d.txt", "link",
                                             "skip/"}));
  EXPECT_EQ(links, std::vector<std::string>{r + "/t/link"});
  EXPECT_EQ(res.links_skipped, 1);
  EXPECT_EQ(res.files, 2);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

// What is opened is what was walked: each way a walked name can be replaced
// before the open fails naming the path and what it became; nothing blocks.
TEST_F(WalkTest, OpenWalkedFileRefusesWhatTheNameBecame) {
  File("t/a");
  File("outside");
  const std::string a = (root_ / "t/a").string();
  struct stat walked;
  ASSERT_EQ(lstat(a.c_str(), &walked), 0);
  const WalkedId id = WalkedId::Of(walked, /*followsym=*/false);
  // The walked file lives on under another name, so no new file takes its inode.
  fs::create_hard_link(a, root_ / "t/keep");
  auto open_it = [&](const WalkedId& with) {
    int fd = -1;
    struct stat st;
    Status s = OpenWalkedFile(a, with, &fd, &st);
    if (fd >= 0) close(fd);
    return s;
  };
  EXPECT_TRUE(open_it(id).ok());

  struct Case {
    const char* what;
    std::function<void()> swap;
    std::string error;
  };
  const std::string became = "open " + a + ": it became ";
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(root_ / "outside", a); }, became + "a symbolic link after the walk, not sent"},
      {"fifo", [&] { ASSERT_EQ(mkfifo(a.c_str(), 0600), 0); }, became + "a FIFO after the walk, not sent"},
      {"directory", [&] { fs::create_directory(a); }, became + "a directory after the walk, not sent"},
      {"other file", [&] { std::ofstream(a) << "other"; }, became + "another file after the walk, not sent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(a);
    c.swap();
    EXPECT_EQ(open_it(id).message(), c.error);
  }
  // Links followed on purpose: a link to the walked file itself is that file.
  fs::remove_all(a);
  fs::create_symlink(root_ / "outside", a);
  struct stat target;
  ASSERT_EQ(stat(a.c_str(), &target), 0);
  EXPECT_TRUE(open_it(WalkedId::Of(target, /*followsym=*/true)).ok());
  // A file named on the command line: any regular file, links followed.
  EXPECT_TRUE(open_it(WalkedId()).ok());
}


// The readers of one upload attempt share the file it opened: each reads its
// own range, the file stays open while any of them lives, and a name
// replaced meanwhile does not change what they read. The ETag taken through
// that descriptor is the one taken by name.
TEST_F(WalkTest, SharedReadersReadTheOpenedFile) {
  const std::string a = (root_ / "a").string();
  std::ofstream(a) << "0123456789";
  std::unique_ptr<FileRangeReader> first;
  ASSERT_TRUE(FileRangeReader::Open(a, &first).ok());
  std::string by_name, by_fd;
  ASSERT_TRUE(Etag(a, &by_name).ok());
  StampedHash none;
  ASSERT_TRUE(EtagUnlessKept(a, FileStamp(), &none, &by_fd, first->fd()).ok());
  EXPECT_EQ(by_fd, by_name);

  std::unique_ptr<FileRangeReader> second = first->Share();
  first->SetRange(0, 4);
  second->SetRange(6, 4);
  auto read_all = [](FileRangeReader* r) {
    std::string out;
    char buf[3];
    size_t got = 0;
    while (r->Read(buf, sizeof buf, &got).ok() && got > 0) out.append(buf, got);
    return out;
  };
  EXPECT_EQ(read_all(first.get()), "0123");
  first.reset();  // the other reader keeps the file open
  std::ofstream(root_ / "b") << "abcdefghij";
  fs::rename(root_ / "b", a);
  EXPECT_EQ(read_all(second.get()), "6789");
  int64_t size = 0;
  ASSERT_TRUE(second->Size(&size).ok());
  EXPECT_EQ(size, 10);
}

}  // namespace
}  // namespace ostrel
