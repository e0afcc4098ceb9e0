// The restore of a snapshot's entries besides file content: links, FIFOs
// and directories made without following anything, metadata applied in the
// order that keeps it, zero runs turned into holes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "backup/entry_restore.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EntryRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/entry_restore_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  struct stat Lstat(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << name;
    return st;
  }
  void Write(const std::string& name, const std::string& data) const {
    const int f = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(f);
  }
  // Only the entries a test made: no temporary name is left behind.
  size_t Entries() const {
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir_); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  std::string dir_;
  int fd_ = -1;
  OwnerMap names_;
};

EntryMeta Meta(uint32_t mode, int64_t mtime_ns) {
  EntryMeta m;
  m.mode = mode;
  m.uid = geteuid();
  m.gid = getegid();
  m.mtime_ns = mtime_ns;
  return m;
}

constexpr int64_t k2001 = 978307200123456789;  // 2001-01-01, with nanoseconds

TEST_F(EntryRestoreTest, LinksAreMadeKeptOrReplacedWithoutFollowing) {
  bool made = false;
  // A link to a file outside: nothing is written through it when it is
  // replaced.
  Write("outside", "keep");
  ASSERT_EQ(symlinkat((dir_ + "/outside").c_str(), fd_, "l"), 0);
  ASSERT_TRUE(MakeSymlink(fd_, "l", "../elsewhere", "l", &made).ok());
  EXPECT_TRUE(made);
  char buf[64] = {};
  ASSERT_EQ(readlinkat(fd_, "l", buf, sizeof buf), 12);
  EXPECT_STREQ(buf, "../elsewhere");
  ASSERT_TRUE(MakeSymlink(fd_, "l", "../elsewhere", "l", &made).ok());
  EXPECT_FALSE(made);  // the same target: kept

  // A FIFO replaces a file, a link replaces a FIFO; a directory stays.
  Write("f", "x");
  ASSERT_TRUE(MakeFifo(fd_, "f", "f", &made).ok());
  EXPECT_TRUE(S_ISFIFO(Lstat("f").st_mode));
  ASSERT_TRUE(MakeFifo(fd_, "f", "f", &made).ok());
  EXPECT_FALSE(made);
  ASSERT_EQ(mkdirat(fd_, "d", 0700), 0);
  EXPECT_FALSE(MakeSymlink(fd_, "d", "x", "d", &made).ok());
  EXPECT_FALSE(MakeFifo(fd_, "d", "d", &made).ok());
  EXPECT_TRUE(S_ISDIR(Lstat("d").st_mode));

  // Hard links: to the first name, kept when they are that file already,
  // refused when the first name is a link.
  ASSERT_TRUE(MakeHardLink(fd_, "outside", fd_, "h", "h", &made).ok());
  EXPECT_TRUE(made);
  EXPECT_EQ(Lstat("h").st_ino, Lstat("outside").st_ino);
  ASSERT_TRUE(MakeHardLink(fd_, "outside", fd_, "h", "h", &made).ok());
  EXPECT_FALSE(made);
  EXPECT_FALSE(MakeHardLink(fd_, "l", fd_, "h2", "h2", &made).ok());

  // Directories: made 0700, kept, and a file in the way is an error.
  ASSERT_TRUE(MakeDir(fd_, "new", "new", &made).ok());
  EXPECT_TRUE(made);
  EXPECT_EQ(Lstat("new").st_mode & 07777, 0700u);
  ASSERT_TRUE(MakeDir(fd_, "new", "new", &made).ok());
  EXPECT_FALSE(made);
  EXPECT_FALSE(MakeDir(fd_, "outside", "outside", &made).ok());

  EXPECT_EQ(Entries(), 6u);  // outside l f d h new
  EXPECT_EQ(ReadFileText(dir_ + "/outside"), "keep");
}

TEST_F(EntryRestoreTest, MetadataOfEachKindWithoutFollowingLinks) {
  OwnerMap names;
  MetaPolicy p;
  p.names = &names;  // owners off: the process's own uid is kept
  Write("f", "data");
  ASSERT_EQ(mkdirat(fd_, "d", 0755), 0);
  ASSERT_EQ(mkfifoat(fd_, "p", 0600), 0);
  ASSERT_EQ(symlinkat("f", fd_, "l"), 0);
  const struct stat f_before = Lstat("f");

  ASSERT_TRUE(ApplyMeta(fd_, "f", "f", EntryKind::kFile, Meta(04755, k2001), p).ok());
  ASSERT_TRUE(ApplyMeta(fd_, "d", "d", EntryKind::kDir, Meta(0700, k2001 + 1), p).ok());
  ASSERT_TRUE(ApplyMeta(fd_, "p", "p", EntryKind::kFifo, Meta(0640, k2001 + 2), p).ok());
  ASSERT_TRUE(ApplyMeta(fd_, "l", "l", EntryKind::kSymlink, Meta(0777, k2001 + 3), p).ok());

  const struct stat f = Lstat("f");
  EXPECT_EQ(f.st_mode & 07777, 0755u);  // setuid dropped without owners
  EXPECT_EQ(f.st_mtim.tv_sec, 978307200);
  EXPECT_EQ(f.st_mtim.tv_nsec, 123456789);
  EXPECT_EQ(Lstat("d").st_mode & 07777, 0700u);
  EXPECT_EQ(Lstat("d").st_mtim.tv_nsec, 123456790);
  EXPECT_EQ(Lstat("p").st_mode & 07777, 0640u);
  // The link's own time; the file it names keeps the one set above.
  EXPECT_EQ(Lstat("l").st_mtim.tv_nsec, 123456792);
  EXPECT_EQ(Lstat("f").st_mtim.tv_nsec, 123456789);
  EXPECT_NE(f.st_mtim.tv_sec, f_before.st_mtim.tv_sec);

  // An entry of another type than the snapshot's is not touched.
  EXPECT_FALSE(ApplyMeta(fd_, "l", "l", EntryKind::kFile, Meta(0600, 0), p).ok());
  // Times before 1970 keep their nanoseconds.
  ASSERT_TRUE(ApplyMeta(fd_, "f", "f", EntryKind::kFile, Meta(0000, -1500000000), p).ok());
  EXPECT_EQ(Lstat("f").st_mtim.tv_sec, -2);
  EXPECT_EQ(Lstat("f").st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(Lstat("f").st_mode & 07777, 0u);
  EXPECT_TRUE(MetaHolds(Lstat("f"), EntryKind::kFile, Meta(0000, -1500000000), p));
}

TEST_F(EntryRestoreTest, OwnersAsRootThenModeKeepsSetuid) {
  if (geteuid() != 0) GTEST_SKIP() << "owners are set only as root";
  OwnerMap names;
  MetaPolicy p = MetaPolicy::ForThisProcess(&names);
  ASSERT_TRUE(p.owners);
  Write("f", "data");
  ASSERT_EQ(symlinkat("f", fd_, "l"), 0);
  EntryMeta m = Meta(06755, k2001);
  m.uid = 54321;  // no name: the numbers
  m.gid = 54322;
  m.user = "no-such-user-here";
  ASSERT_TRUE(ApplyMeta(fd_, "f", "f", EntryKind::kFile, m, p).ok());
  EXPECT_EQ(Lstat("f").st_uid, 54321u);
  EXPECT_EQ(Lstat("f").st_gid, 54322u);
  EXPECT_EQ(Lstat("f").st_mode & 07777, 06755u);  // chown cleared it, chmod set it again
  // The mode already right but the owner not: the chown clears the bits, so
  // the mode is set again.
  Write("g", "data");
  ASSERT_EQ(fchmodat(fd_, "g", 06755, 0), 0);
  ASSERT_TRUE(ApplyMeta(fd_, "g", "g", EntryKind::kFile, m, p).ok());
  EXPECT_EQ(Lstat("g").st_uid, 54321u);
  EXPECT_EQ(Lstat("g").st_mode & 07777, 06755u);
  // A link's owner is the link's own; a name that exists wins over the number.
  EntryMeta lm = Meta(0777, k2001);
  lm.uid = 777;
  lm.gid = 777;
  lm.user = "root";
  lm.group = "root";
  ASSERT_TRUE(ApplyMeta(fd_, "l", "l", EntryKind::kSymlink, lm, p).ok());
  EXPECT_EQ(Lstat("l").st_uid, 0u);
  EXPECT_EQ(Lstat("f").st_uid, 54321u);
}

TEST_F(EntryRestoreTest, ZeroRunsBecomeHolesContentUnchanged) {
  // 1 MiB of data, 8 MiB of zeros, 3 bytes of data, 1 MiB + 100 B of zeros.
  std::string data(1 << 20, 'a');
  data += std::string(8 << 20, '\0');
  data += "end";
  data += std::string((1 << 20) + 100, '\0');
  Write("s", data);
  const int f = openat(fd_, "s", O_RDWR | O_CLOEXEC);
  ASSERT_GE(f, 0);
  ASSERT_TRUE(MakeHoles(f, "s").ok());
  close(f);
  const struct stat st = Lstat("s");
  EXPECT_EQ(st.st_size, static_cast<off_t>(data.size()));
  EXPECT_LT(st.st_blocks * 512, 3 << 20);
  EXPECT_EQ(ReadFileText(dir_ + "/s"), data);
}

}  // namespace
}  // namespace ostrel
