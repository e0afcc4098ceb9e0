// RestoreSnapshot and CheckBackup end to end. A repository written by hand
// (data archives stored in the emulator, a manifest encoded here) shows what
// a manifest cannot make the restore do and how damage is found; Backup's
// own snapshots of a tree of every kind of entry come back exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup/manifest.h"
#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;
using emu::RequestRecord;

constexpr char kId1[] = "2027-01-03T10-00-00Z-00000001";
constexpr char kId2[] = "2027-01-03T11-00-00Z-00000002";

SnapshotEntry Dir(const std::string& path, uint32_t mode = 0755) {
  SnapshotEntry e;
  e.path = path;
  e.type = EntryType::kDir;
  e.mode = mode;
  e.uid = geteuid();
  e.gid = getegid();
  e.mtime_ns = 1000000000000000000;
  return e;
}

SnapshotEntry Link(const std::string& path, EntryType type, const std::string& target) {
  SnapshotEntry e = Dir(path, 0777);
  e.type = type;
  e.target = target;
  return e;
}

class SnapshotRestoreTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault("v", R"({"threads": 4})");
  }

  // A file entry whose content is stored as its data archive.
  SnapshotEntry File(const std::string& path, const std::string& content) {
    SnapshotEntry e = Dir(path, 0644);
    e.type = EntryType::kFile;
    e.size = content.size();
    if (content.empty()) return e;
    const std::string f = WriteFile("content/" + std::to_string(++stored_), content);
    EXPECT_TRUE(Etag(f, &e.etag).ok());
    EXPECT_TRUE(emulator().StoreArchive("v", "backup/data/" + e.etag, f).ok());
    return e;
  }

  // Stores the manifest of snapshot `id` with `entries`.
  void Snapshot(const std::string& id, const std::vector<SnapshotEntry>& entries) {
    SnapshotHeader h;
    h.id = id;
    h.time = "2027-01-03T10:00:00Z";
    h.host = "h";
    h.user = "u";
    h.paths = {"/src"};
    h.entries = entries.size();
    std::string text = EncodeHeader(h);
    for (const SnapshotEntry& e : entries) text += EncodeEntry(e);
    const std::string f = WriteFile("manifests/" + id, text);
    ASSERT_TRUE(emulator().StoreArchive("v", "backup/snapshots/" + id, f).ok());
  }

  RunResult Restore(const std::string& snapshot, const std::string& dir,
                    const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"RestoreSnapshot", "--vault", "v", "--snapshot", snapshot,
                                  "--dir", Path(dir)};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }

  // The data archives the emulator was asked to send whole.
  std::multiset<std::string> DataReads() {
    std::multiset<std::string> out;
    for (const RequestRecord& r : emulator().requests().All()) {
      if ((r.kind == Kind::kDownload || r.kind == Kind::kBlockDownload) &&
          r.archive.rfind("backup/data/", 0) == 0) {
        out.insert(r.archive);
      }
    }
    return out;
  }

  int stored_ = 0;
};

TEST_F(SnapshotRestoreTest, AManifestCannotLeadTheRestoreOutsideItsTarget) {
  fs::create_directories(Path("outside"));
  Snapshot(kId1, {
                     Dir("."),
                     Link("a", EntryType::kSymlink, Path("outside")),
                     File("a/x", "through the link"),
                     File("b", "fine"),
                     Link("h", EntryType::kHardlink, "not-in-snapshot"),
                     Link("c", EntryType::kHardlink, "b"),
                 });
  RunResult r = Restore("latest", "t");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(fs::is_empty(Path("outside")));
  EXPECT_TRUE(fs::is_symlink(Path("t/a")));
  EXPECT_TRUE(Has(r, "RestoreSnapshot [" + Path("t/a/x") + "] failed: a is a symbolic link: not followed"))
      << r.Out();
  EXPECT_TRUE(Has(r, "RestoreSnapshot [" + Path("t/h") + "] failed: a hard link to not-in-snapshot"))
      << r.Out();
  EXPECT_EQ(ReadFile(Path("t/b")), "fine");
  struct stat b, c;
  ASSERT_EQ(stat(Path("t/b").c_str(), &b), 0);
  ASSERT_EQ(stat(Path("t/c").c_str(), &c), 0);
  EXPECT_EQ(b.st_ino, c.st_ino);
  EXPECT_TRUE(Has(r, "RestoreSnapshot: 2 of 6 entries failed")) << r.Out();

  // A snapshot that is not there, and an id that is no id, are named.
  r = Restore(kId2, "t2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, std::string("no snapshot \"") + kId2 + "\" in the repository")) << r.Out();
  r = Restore(kId1, "t2", {"--path", "/elsewhere/x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "invalid --path \"/elsewhere/x\": below none of the snapshot's source paths"))
      << r.Out();
  r = Restore("../x", "t2");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "invalid --snapshot \"../x\"")) << r.Out();
  EXPECT_FALSE(fs::exists(Path("t2")));
}

TEST_F(SnapshotRestoreTest, DamageIsFoundByTheCheckAndByTheRestore) {
  const std::string big(3 << 20, 'b');
  const SnapshotEntry good = File("good", "good content");
  const SnapshotEntry bad = File("d/bad", big);
  Snapshot(kId1, {Dir("."), Dir("d"), good, bad});
  // The second snapshot's file "again" names the damaged content as well.
  SnapshotEntry again = bad;
  again.path = "again";
  Snapshot(kId2, {Dir("."), good, again});
  ASSERT_TRUE(emulator().DamageArchive("v", "backup/data/" + bad.etag, 12345).ok());

  // The listing still holds the right Hash: only reading the data finds it.
  RunResult r = Run({"CheckBackup", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(DataReads().empty());
  r = Run({"CheckBackup", "--vault", "v", "--read-data"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::string why = "the data archive backup/data/" + bad.etag + " holds other content";
  EXPECT_TRUE(Has(r, std::string("CheckBackup: snapshot ") + kId1 + ": d/bad: " + why)) << r.Out();
  EXPECT_TRUE(Has(r, std::string("CheckBackup: snapshot ") + kId2 + ": again: " + why)) << r.Out();
  EXPECT_FALSE(Has(r, ": good: "));

  // The restore fetches it, finds it is not what its name says, and leaves
  // no file under the final name.
  r = Restore(kId1, "t");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_FALSE(fs::exists(Path("t/d/bad")));
  EXPECT_EQ(ReadFile(Path("t/good")), "good content");

  // A data archive gone, and one listed with another size, are found without
  // reading anything.
  ASSERT_TRUE(Run({"DeleteArchive", "--vault", "v", "--archive", "backup/data/" + good.etag})
                  .exit_code == 0);
  r = Run({"CheckBackup", "--vault", "v", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "\"path\":\"good\",\"archive\":\"backup/data/" + good.etag +
                         "\",\"problem\":\"its data archive backup/data/" + good.etag +
                         " is missing\""))
      << r.out;
  EXPECT_TRUE(Has(r, "\"damaged\":2")) << r.out;

  // A manifest damaged at rest (and not cached) names its snapshot.
  fs::remove_all(home() + "/.ostrel/cache");
  ASSERT_TRUE(emulator().DamageArchive("v", std::string("backup/snapshots/") + kId1, 10).ok());
  r = Run({"CheckBackup", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, std::string("CheckBackup: snapshot ") + kId1 + ": its manifest: ")) << r.Out();
}

TEST_F(SnapshotRestoreTest, ReadDataSubsetsCoverEveryArchiveOnce) {
  std::vector<SnapshotEntry> entries{Dir(".")};
  for (int i = 0; i < 24; ++i) entries.push_back(File("f" + std::to_string(i), "content " + std::to_string(i)));
  entries.push_back(File("same", "content 3"));  // one more name of an archive
  Snapshot(kId1, entries);
  std::multiset<std::string> all;
  for (const char* k : {"1/3", "2/3", "3/3"}) {
    emulator().requests().Clear();
    RunResult r = Run({"CheckBackup", "--vault", "v", "--read-data-subset", k});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    const std::multiset<std::string> reads = DataReads();
    EXPECT_FALSE(reads.empty()) << k;  // 24 archives in 3 slices: none is empty here
    EXPECT_LT(reads.size(), 24u) << k;
    all.insert(reads.begin(), reads.end());
  }
  // (A cached manifest that is not the listed one is fetched again.)
  const std::string cached = home() + "/.ostrel/cache/snapshots/v/backup/" + kId1;
  ASSERT_TRUE(fs::exists(cached));
  WriteFile(cached, "garbage\n");
  ASSERT_EQ(Run({"CheckBackup", "--vault", "v"}).exit_code, 0);
  std::set<std::string> distinct(all.begin(), all.end());
  EXPECT_EQ(all.size(), 24u);
  EXPECT_EQ(distinct.size(), 24u);

  for (const char* bad : {"0/3", "4/3", "1/0", "1", "a/b", "1/3/4"}) {
    RunResult r = Run({"CheckBackup", "--vault", "v", "--read-data-subset", bad});
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_TRUE(Has(r, std::string("invalid --read-data-subset \"") + bad + "\"")) << r.Out();
  }
}

// ---- Backup's snapshots of a tree of every kind of entry ----

constexpr int64_t kBlk = 4 << 20;
constexpr uid_t kUid = 12345;  // owners of some source entries (no name here)
constexpr gid_t kGid = 54321;
constexpr uid_t kOther = 23456;  // the user a restore runs as when it is not root

// Sets `path`'s modification time (not following a link) to `sec`.nsec.
void SetTime(const std::string& path, time_t sec, long nsec) {
  const timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class SnapshotTreeTest : public SnapshotRestoreTest {
 protected:
  // Every kind of entry Backup keeps, with owners (as root), modes and old
  // times that differ from what a plain copy would give.
  void MakeTree() {
    src_ = Path("src");
    fs::create_directories(src_);
    WriteFile("src/empty", "");
    WriteFile("src/small", "x");
    MakeRandomFile("src/one block", kBlk, 3);
    MakeRandomFile("src/three blocks", 2 * kBlk + 4321, 4);
    for (auto [name, mode] : std::vector<std::pair<std::string, mode_t>>{
             {"m0000", 0000}, {"m0600", 0600}, {"m0755", 0755}, {"m4755", 04755}}) {
      WriteFile("src/" + name, name);
      ASSERT_EQ(chmod((src_ + "/" + name).c_str(), mode), 0);
    }
    fs::create_directories(src_ + "/private/inner");
    WriteFile("src/private/secret", "s3cret");
    fs::create_directories(src_ + "/emptydir");
    fs::create_directories(src_ + "/deep/er/empty");
    WriteFile("src/with space/new\nline", "");
    WriteFile("src/ünïcödé/çà.txt", "utf-8\n");
    WriteFile(std::string("src/bad\xff\xfename"), "not utf-8");
    ASSERT_EQ(symlink("small", (src_ + "/ln_file").c_str()), 0);
    ASSERT_EQ(symlink("private", (src_ + "/ln_dir").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (src_ + "/ln_dangling").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (src_ + "/ln_abs").c_str()), 0);
    WriteFile("src/linked", "three names");
    fs::create_directories(src_ + "/sub");
    ASSERT_EQ(link((src_ + "/linked").c_str(), (src_ + "/sub/linked2").c_str()), 0);
    ASSERT_EQ(link((src_ + "/linked").c_str(), (src_ + "/private/linked3").c_str()), 0);
    WriteFile("src/sub/plain", "plain");
    ASSERT_EQ(mkfifo((src_ + "/fifo").c_str(), 0640), 0);
    {
      // 20 MiB with data in its first block and its last byte only.
      const int fd = open((src_ + "/sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      const std::string head(kBlk, 's');
      ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), kBlk);
      ASSERT_EQ(pwrite(fd, "e", 1, 5 * kBlk - 1), 1);
      close(fd);
    }
    if (geteuid() == 0) {
      ASSERT_EQ(lchown((src_ + "/m0600").c_str(), kUid, kGid), 0);
      ASSERT_EQ(lchown((src_ + "/ln_file").c_str(), kUid, kGid), 0);
      ASSERT_EQ(lchown((src_ + "/private").c_str(), kUid, kGid), 0);
      ASSERT_EQ(lchown((src_ + "/m4755").c_str(), 0, kGid), 0);
      ASSERT_EQ(chmod((src_ + "/m4755").c_str(), 04755), 0);  // chown cleared it
    }
    ASSERT_EQ(chmod((src_ + "/private").c_str(), 0700), 0);
    // Times last, directories after their contents: 2001 and later, with
    // nanoseconds.
    std::vector<std::string> all;
    for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator(); ++it) {
      all.push_back(it->path().string());
    }
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.size() > b.size();  // deeper (longer) first
    });
    long n = 0;
    for (const std::string& p : all) {
      ++n;
      SetTime(p, 978307200 + 86400 * n, 123456789 + n);
    }
    SetTime(src_, 978307200, 5);
  }

  // find's line of every entry below `dir` (itself included), sorted; with
  // `as_other`, what a restore by another user gives: that user's owners and
  // no setuid or setgid bits.
  std::vector<std::string> Find(const std::string& dir, const std::string& filter = "") {
    const std::string out_file = Path("find.out");
    // NUL-terminated: a name may hold a line break.
    const std::string cmd = "cd '" + dir + "' && find . " +
                            (filter.empty() ? "" : "\\( " + filter + " \\) ") +
                            "-printf '%y %P %s %m %U %G %T@ %l\\0' | LC_ALL=C sort -z > '" +
                            out_file + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<std::string> lines;
    std::string all = ReadFile(out_file), line;
    for (char c : all) {
      if (c != '\0') {
        line += c;
        continue;
      }
      lines.push_back(line);
      line.clear();
    }
    return lines;
  }

  // The regular files below `dir`: relative path to SHA-256.
  static std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() && !it->is_symlink()) {
        out[fs::relative(it->path(), dir).string()] = FileSha256(it->path());
      }
    }
    return out;
  }

  void Backup() {
    RunResult r = Run({"Backup", "--vault", "v", "--dir", src_, "--nobar"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }

  std::string src_;
};

TEST_F(SnapshotTreeTest, EveryKindOfEntryComesBackAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "owners are kept only by a restore run as root";
  MakeTree();
  Backup();
  const std::vector<std::string> want = Find(src_);
  const std::map<std::string, std::string> content = Contents(src_);

  emulator().requests().Clear();
  RunResult r = Restore("latest", "t");
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Find(Path("t")), want);
  EXPECT_EQ(Contents(Path("t")), content);
  struct stat a, b, sp;
  ASSERT_EQ(lstat(Path("t/linked").c_str(), &a), 0);
  ASSERT_EQ(lstat(Path("t/private/linked3").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  ASSERT_EQ(lstat(Path("t/sparse").c_str(), &sp), 0);
  EXPECT_LT(sp.st_blocks * 512, 2 * kBlk);  // the hole stayed a hole
  EXPECT_FALSE(DataReads().empty());

  // A second restore fetches nothing and leaves everything as it is.
  emulator().requests().Clear();
  r = Restore("latest", "t", {"--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(DataReads().empty());
  EXPECT_TRUE(Has(r, "\"summary\":true,\"files\":32,\"sent\":0,\"up_to_date\":32,")) << r.out;
  EXPECT_EQ(Find(Path("t")), want);

  // --path: that directory and what is below it (as the snapshot names it,
  // or as the source path); a hard link whose first name is left out gets
  // the content.
  r = Restore("latest", "part", {"--path", src_ + "/sub/", "--path", "ünïcödé/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Find(Path("part"), "-path ./sub -o -path './sub/*' -o -path './ünïcödé*'"),
            Find(src_, "-path ./sub -o -path './sub/*' -o -path './ünïcödé*'"));
  EXPECT_EQ(Contents(Path("part")).size(), 3u);
  EXPECT_EQ(ReadFile(Path("part/sub/linked2")), "three names");

  // The filters on the snapshot's paths: an excluded directory is left out
  // with all below it.
  r = Restore("latest", "filtered", {"--exclude", "private/", "--exclude", "*.txt"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::string rest = "-not -path ./private -not -path './private/*' -not -name '*.txt'";
  EXPECT_EQ(Find(Path("filtered"), rest), Find(src_, rest));
  EXPECT_FALSE(fs::exists(Path("filtered/private")));
  EXPECT_FALSE(fs::exists(Path("filtered/ünïcödé/çà.txt")));

  // --dryrun: the same decisions, nothing made, nothing fetched.
  emulator().requests().Clear();
  r = Restore("latest", "dry", {"--dryrun"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(Path("dry")));
  EXPECT_TRUE(DataReads().empty());
  // 17 regular files, less two empty ones and two more names of "linked".
  EXPECT_TRUE(HasLine(r, "would download 13 files (" +
                             std::to_string(8 * kBlk + 4321 + 1 + 4 * 5 + 6 + 6 + 9 + 11 + 5) +
                             " bytes)"))
      << r.Out();
  r = Restore("latest", "t", {"--dryrun"});
  EXPECT_TRUE(HasLine(r, "would download 0 files (0 bytes)")) << r.Out();
}

// Interrupted while a big file's blocks arrive: nothing under the final name,
// and the next run fetches only what is missing.
TEST_F(SnapshotTreeTest, InterruptedRestoreResumes) {
  src_ = Path("src");
  MakeRandomFile("src/huge.bin", 6 * kBlk + 17, 5);
  WriteFile("src/small", "small");
  Backup();
  emu::Fault hold;  // block 5 held: the interrupt saves what the run has
  hold.kind = Kind::kBlockDownload;
  hold.action = emu::Fault::Action::kStall;
  hold.stall = std::chrono::milliseconds(60000);
  hold.match = [](const RequestRecord& rec) {
    return rec.Header("Range").rfind("bytes=" + std::to_string(4 * kBlk), 0) == 0;
  };
  emulator().faults().Add(hold);
  RunOptions opts;
  // Every other block (five of 4 MiB, one of 17 bytes) written to the
  // temporary file: the run has them (the service's count alone runs ahead
  // of what the client has read).
  const auto sent = AfterFinished(Kind::kBlockDownload, 6, 206);
  const std::string t = Path("t");
  opts.interrupt_when = [&] {
    if (!sent() || !fs::exists(t)) return false;
    for (const auto& e : fs::directory_iterator(t)) {
      struct stat st;
      if (e.path().filename().string().rfind(".huge.bin.ostrel-part", 0) == 0 &&
          lstat(e.path().c_str(), &st) == 0 && st.st_blocks * 512 > 5 * kBlk) {
        return true;
      }
    }
    return false;
  };
  RunResult r = Run({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")},
                    opts);
  ASSERT_TRUE(r.interrupted) << r.Describe();
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(fs::exists(Path("t/huge.bin")));
  emulator().faults().Clear();

  emulator().requests().Clear();
  r = Restore("latest", "t");
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Contents(Path("t")), Contents(src_));
  EXPECT_LT(emulator().requests().CountFinished(Kind::kBlockDownload, 206), 7) << r.Describe();
  EXPECT_TRUE(Has(r, "resuming download of [")) << r.Describe();
  EXPECT_TRUE(LockFiles().empty());
}

// Runs ostrelmgr with `args` as user kOther (a child that drops root):
// its exit status; its output in *out.
int RunAsOther(const std::string& home, const std::vector<std::string>& args, std::string* out) {
  const std::string log = home + "/run.log";
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(120);
    if (setgroups(0, nullptr) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
        setresuid(kOther, kOther, kOther) != 0 || chdir(home.c_str()) != 0) {
      _exit(121);
    }
    std::vector<std::string> argv_s{OSTRELMGR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string h = "HOME=" + home;
    char* envp[] = {h.data(), const_cast<char*>("PATH=/usr/bin:/bin"),
                    const_cast<char*>("LANG=C.UTF-8"), nullptr};
    execve(OSTRELMGR_BIN, argv.data(), envp);
    _exit(122);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  *out = E2ETest::ReadFile(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SnapshotTreeTest, AnotherUserGetsTheTreeAsItsOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a second user of its own";
  MakeTree();
  Backup();
  // The other user's home, where it can read its configuration and write.
  char tmpl[] = "/tmp/ostrel-other-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string home = tmpl;
  ASSERT_EQ(chmod(home.c_str(), 0755), 0);
  const std::string cfg = home + "/config.cfg";
  fs::copy_file(Path("config.cfg"), cfg);
  ASSERT_EQ(chown(cfg.c_str(), kOther, kOther), 0);
  ASSERT_EQ(chown(home.c_str(), kOther, kOther), 0);

  std::string out;
  const int rc = RunAsOther(home, {"RestoreSnapshot", "--config", cfg, "--vault", "v",
                                   "--snapshot", "latest", "--dir", home + "/t"},
                            &out);
  std::vector<std::string> want = Find(src_);
  for (std::string& line : want) {
    // "%y %P %s %m %U %G ...": the owners become the user's, 4755 becomes 755.
    std::vector<std::string> f;
    // %P may hold spaces: the fields after it are found from the end.
    std::string rest = line;
    const size_t last = rest.rfind(' ');  // before %l, empty but for links
    const std::string tail_link = rest.substr(last);
    rest = rest.substr(0, last);
    for (int i = 0; i < 4; ++i) {
      const size_t sp = rest.rfind(' ');
      f.insert(f.begin(), rest.substr(sp + 1));
      rest = rest.substr(0, sp);
    }
    // f: mode uid gid time, rest: "%y %P %s"
    if (f[0] == "4755") f[0] = "755";
    f[1] = std::to_string(kOther);
    f[2] = std::to_string(kOther);
    line = rest + " " + f[0] + " " + f[1] + " " + f[2] + " " + f[3] + tail_link;
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(Find(home + "/t"), want);
  EXPECT_EQ(Contents(home + "/t"), Contents(src_));
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace
}  // namespace ostrel::e2e
