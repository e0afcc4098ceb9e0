// The snapshot walk: every entry type in manifest order, links followed only
// when asked and never round a cycle, sockets skipped, filters applied
// before a directory is entered, and roots named without clashes.
#include "backup/snapshot_walk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local/etag.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// Builds a small real tree for each test and turns a walk of it into readable lines to compare.
// The root t holds directories, plain and empty files, a fifo, a socket and links that lead
// inside, outside, upwards and nowhere; the directory "outside" lies beside t, reachable from it
// only through a link. SetUp has to finish before Walk is used, and TearDown closes the socket and
// removes the whole tree.
class SnapshotWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's trees; a
    // leftover tree under a reused id is removed first.
    root_ = ::testing::TempDir() + "snapwalk_" + std::to_string(getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ + "/t/d/deep");
    fs::create_directories(root_ + "/t/skip");
    Write("t/d/f", "content");
    Write("t/skip/x", "never read");
    Write("t/zero", "");
    // Link targets are resolved from the directory holding the link: "d" here means t/d, and ".."
    // in t/d means t itself, which makes the cycle.
    fs::create_directory_symlink("d", root_ + "/t/link");
    fs::create_directory_symlink("..", root_ + "/t/d/up");
    fs::create_symlink("nowhere", root_ + "/t/dangling");
    fs::create_directories(root_ + "/outside");
    Write("outside/g", "outside");
    fs::create_directory_symlink("../outside", root_ + "/t/out");
    // Opening a fifo for reading normally blocks until a writer comes, so a walk that tried to
    // read this one would hang.
    ASSERT_EQ(::mkfifo((root_ + "/t/p").c_str(), 0640), 0);
    sock_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sp = root_ + "/t/s";
    // sun_path is a small fixed array. A longer path would be cut by snprintf and the socket bound
    // under another name, so a long temporary directory fails here instead.
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sp.c_str());
    // bind is what creates the socket's file t/s; closing the descriptor does not remove it.
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    ::close(sock_);
    // remove_all deletes links without following them, so the cycle does no harm here.
    fs::remove_all(root_);
  }
  void Write(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // walk looks at it. The parent directory must exist already.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << text;
  }
  std::vector<std::string> Walk(bool followsym, const PathFilter* filter,
                                SnapshotWalkCounts* counts) {
    SnapshotWalkOptions o;
    o.followsym = followsym;
    o.filter = filter;
    std::vector<WalkedEntry> out;
    const Status st = WalkSnapshot({root_ + "/t"}, o, &out, counts);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
    EXPECT_TRUE(st.ok()) << st.message();
    std::vector<std::string> lines;
    for (const WalkedEntry& w : out) {
      // One line for each entry, such as "dir d" or "symlink link -> d"; the arrow appears only
      // when there is a target.
      lines.push_back(std::string(EntryTypeName(w.entry.type)) + " " + w.entry.path +
                      (w.entry.target.empty() ? "" : " -> " + w.entry.target));
    }
    return lines;
  }

  std::string root_;
  int sock_ = -1;
};

// The excluded directory is missing along with its file x, and a directory's contents come
// straight after it.
TEST_F(SnapshotWalkTest, EntriesInManifestOrderWithLinksKept) {
  PathFilter filter;
  ASSERT_TRUE(filter.AddExclude("skip/").ok());
  SnapshotWalkCounts counts;
  EXPECT_EQ(Walk(false, &filter, &counts),
            (std::vector<std::string>{"dir .", "dir d", "dir d/deep", "file d/f", "symlink d/up -> ..",
                                      "symlink dangling -> nowhere", "symlink link -> d",
                                      "symlink out -> ../outside", "fifo p", "file zero"}));
  // What the filter excludes is not counted as skipped.
  EXPECT_EQ(counts.skipped, 1u);  // the socket
  EXPECT_EQ(counts.unreadable, 0u);
  EXPECT_EQ(counts.hashed, 1u);  // the empty file is not read
}

// Compared with the walk that keeps links, only "out" changes: it becomes a directory and its file
// is named through the link, as out/g. A dangling link has nothing to follow and stays a link.
TEST_F(SnapshotWalkTest, FollowedLinksAreWalkedButACycleStaysALink) {
  PathFilter filter;
  ASSERT_TRUE(filter.AddExclude("skip/").ok());
  SnapshotWalkCounts counts;
  // A link to a directory outside is walked as a directory; d/up names
  // the root and link names d, both walked already: they stay links.
  EXPECT_EQ(Walk(true, &filter, &counts),
            (std::vector<std::string>{"dir .", "dir d", "dir d/deep", "file d/f", "symlink d/up -> ..",
                                      "symlink dangling -> nowhere", "symlink link -> d", "dir out",
                                      "file out/g", "fifo p", "file zero"}));
}

TEST_F(SnapshotWalkTest, FilesGetTheirEtagAndMetadata) {
  // The setuid bit is set to check that it reaches the entry's mode, which holds the permission
  // bits without the file type.
  ASSERT_EQ(::chmod((root_ + "/t/d/f").c_str(), 04751), 0);
  SnapshotWalkOptions o;
  std::vector<WalkedEntry> out;
  SnapshotWalkCounts counts;
  ASSERT_TRUE(WalkSnapshot({root_ + "/t/d"}, o, &out, &counts).ok());
  const WalkedEntry* f = nullptr;
  for (const WalkedEntry& w : out) {
    // The root is t/d itself, so the file is "f" and not "d/f".
    if (w.entry.path == "f") f = &w;
  }
  ASSERT_NE(f, nullptr);
  std::string etag;
  ASSERT_TRUE(Etag(root_ + "/t/d/f", &etag).ok());
  EXPECT_EQ(f->entry.etag, etag);
  EXPECT_EQ(f->entry.size, 7u);
  EXPECT_EQ(f->entry.mode, 04751u);
  EXPECT_EQ(f->entry.uid, ::getuid());
  EXPECT_EQ(f->local, root_ + "/t/d/f");
  struct stat st;
  ASSERT_EQ(::stat(f->local.c_str(), &st), 0);
  // Whole seconds and nanoseconds in one number: 2 s and 5 ns would give 2000000005.
  EXPECT_EQ(f->entry.mtime_ns, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec);
}

TEST_F(SnapshotWalkTest, SeveralRootsAreNamedByTheirBaseNames) {
  std::vector<std::string> names;
  ASSERT_TRUE(SnapshotRootNames({"/srv/www", "/etc"}, &names).ok());
  EXPECT_EQ(names, (std::vector<std::string>{"www", "etc"}));
  ASSERT_TRUE(SnapshotRootNames({"/only"}, &names).ok());
  // A single root is "." whatever its base name, and the call replaces the two names the vector
  // still held.
  EXPECT_EQ(names, std::vector<std::string>{"."});
  EXPECT_NE(SnapshotRootNames({"/a/etc", "/b/etc"}, &names).message().find("have one base name"),
            std::string::npos);
  // "/" has no base name to tell it from the other root.
  EXPECT_FALSE(SnapshotRootNames({"/", "/etc"}, &names).ok());

  SnapshotWalkOptions o;
  std::vector<WalkedEntry> out;
  SnapshotWalkCounts counts;
  ASSERT_TRUE(WalkSnapshot({root_ + "/t/d", root_ + "/t/skip"}, o, &out, &counts).ok());
  std::vector<std::string> paths;
  for (const WalkedEntry& w : out) paths.push_back(w.entry.path);
  // With several roots there is no "." entry: each root is a top-level directory under its own
  // name. No filter is set, so skip/x is listed.
  EXPECT_EQ(paths, (std::vector<std::string>{"d", "d/deep", "d/f", "d/up", "skip", "skip/x"}));
  // A root that is a link is not followed without followsym.
  EXPECT_FALSE(WalkSnapshot({root_ + "/t/link"}, o, &out, &counts).ok());
}

}  // namespace
}  // namespace ostrel
