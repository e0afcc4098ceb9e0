// MDownloadArchive --dir end to end: trees sent by PutArchive --dir,
// MputArchive --dir and Sync come back byte for byte; an interrupted restore
// resumes; a second restore fetches nothing; a differing local file is
// replaced; hostile names write nothing outside the target; a dry run sends
// only the listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;
using emu::RequestRecord;

constexpr int64_t kBlk = 4 << 20;

class RestoreTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault("v", R"({"threads": 4})");
  }

  // The tree every round trip sends: names with spaces and UTF-8, an empty
  // file, nested directories and a file of three blocks.
  void MakeTree(const std::string& rel) {
    WriteFile(rel + "/with space/a b.txt", "spaced\n");
    WriteFile(rel + "/ünïcödé/çà.txt", "utf-8 names\n");
    WriteFile(rel + "/empty", "");
    for (int i = 0; i < 12; ++i) MakeRandomFile(rel + "/d/sub/f" + std::to_string(i), 1000 + 97 * i, i + 7);
    MakeRandomFile(rel + "/big.bin", 2 * kBlk + 4321, 99);
  }

  // Every regular file below `dir`: relative path to SHA-256.
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = FileSha256(e.path());
    }
    return out;
  }

  RunResult Restore(const std::vector<std::string>& extra, const RunOptions& opts = {}) {
    std::vector<std::string> args{"MDownloadArchive", "--vault", "v", "--nobar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, opts);
  }
};

TEST_F(RestoreTest, RoundTripsThroughEveryUploadCommand) {
  MakeTree("tree");
  const auto want = Tree(Path("tree"));
  ASSERT_EQ(want.size(), 16u);
  const std::vector<std::vector<std::string>> uploads = {
      {"PutArchive", "--vault", "v", "--dir", "tree"},
      {"MputArchive", "--vault", "v", "--dir", "tree"},
      {"Sync", "--vault", "v", "--dir", "tree"},
  };
  for (size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE(uploads[i][0]);
    // Named below a prefix, the tree's own path trimmed: undone by the prefix.
    const std::string prefix = "b" + std::to_string(i) + "/";
    std::vector<std::string> args = uploads[i];
    args.insert(args.end(), {"--trimpath", Path("tree/"), "--prefix", prefix});
    RunResult up = Run(args);
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
    const std::string into = "r" + std::to_string(i);
    RunResult r = Restore({"--dir", into, "--prefix", prefix});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Tree(Path(into)), want);
    EXPECT_TRUE(Has(r, "summary: 16 files fetched, 0 up to date, 0 replaced, 0 failed")) << r.Describe();
    EXPECT_TRUE(HasLine(r, "[INFO]Download archive [v:" + prefix + "with space/a b.txt] to [" +
                               Path(into) + "/with space/a b.txt] success"))
        << r.Describe();

    // Default names are the absolute paths: they restore below the target
    // as they were on this machine.
    ASSERT_TRUE(emulator().CreateVault("w" + std::to_string(i)).ok());
    WriteConfig("w" + std::to_string(i), "w.cfg", R"({"threads": 4})");
    std::vector<std::string> plain{"--config", Path("w.cfg")};
    plain.insert(plain.end(), uploads[i].begin(), uploads[i].end());
    plain[4] = "w" + std::to_string(i);
    up = Run(plain);
    ASSERT_EQ(up.exit_code, 0) << up.Describe();
    const std::string abs_into = "a" + std::to_string(i);
    r = Run({"--config", Path("w.cfg"), "MDownloadArchive", "--vault", "w" + std::to_string(i),
             "--dir", abs_into, "--nobar"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Tree(Path(abs_into) + Path("tree")), want);
  }
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(RestoreTest, SecondRestoreFetchesNothingAndADifferingFileIsReplaced) {
  MakeTree("tree");
  ASSERT_EQ(Run({"MputArchive", "--vault", "v", "--dir", "tree", "--trimpath", Path("tree/"),
                 "--prefix", "t/"})
                .exit_code,
            0);
  RunResult r = Restore({"--dir", "r", "--prefix", "t/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();

  emulator().requests().Clear();
  r = Restore({"--dir", "r", "--prefix", "t/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "summary: 0 files fetched, 16 up to date, 0 replaced, 0 failed")) << r.Describe();
  for (const auto& rec : emulator().requests().All()) EXPECT_EQ(rec.kind, Kind::kList) << rec.target;

  // Same size, other bytes; and a file that is gone: both fetched again.
  const std::string changed = Path("r/d/sub/f3");
  const std::string before = ReadFile(changed);
  std::string other = before;
  other[10] ^= 1;
  WriteFile("r/d/sub/f3", other);
  fs::remove(Path("r/with space/a b.txt"));
  r = Restore({"--dir", "r", "--prefix", "t/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "summary: 2 files fetched, 14 up to date, 1 replaced, 0 failed")) << r.Describe();
  EXPECT_EQ(Tree(Path("r")), Tree(Path("tree")));
  EXPECT_TRUE(HasLine(r, "[INFO]Download archive [v:t/d/sub/f3] to [" + changed +
                             "] success, replacing a different file"))
      << r.Describe();
}

// What arrives is checked against the listed hash: bytes damaged in transit
// are fetched once more and the file is restored; a stored archive that
// differs from its hash fails that file alone after a second fetch, naming
// both values, and leaves neither the file nor its temporary one.
TEST_F(RestoreTest, ArrivalIsCheckedAgainstTheListedHash) {
  MakeRandomFile("tree/ok.bin", kBlk + 10, 3);
  MakeRandomFile("tree/bad.bin", kBlk + 20, 4);
  ASSERT_EQ(Run({"MputArchive", "--vault", "v", "--dir", "tree", "--trimpath", Path("tree/"),
                 "--prefix", "t/"})
                .exit_code,
            0);
  ArchiveInfo bad;
  ASSERT_TRUE(emulator().DescribeArchive("v", "t/bad.bin", &bad).ok());
  ASSERT_TRUE(emulator().DamageArchive("v", "t/bad.bin", 5, 4).ok());
  Fault transit;
  transit.kind = Kind::kBlockDownload;
  transit.action = Fault::Action::kCorrupt;
  transit.after_bytes = 1000;
  transit.match = [](const RequestRecord& r) { return r.target.find("ok.bin") != std::string::npos; };
  emulator().faults().Add(transit);

  RunResult r = Restore({"--dir", "r", "--prefix", "t/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(FileSha256(Path("r/ok.bin")), FileSha256(Path("tree/ok.bin")));
  EXPECT_TRUE(Has(r, "MDownloadArchive [v:t/ok.bin]: what arrived has ETag ")) << r.Describe();
  EXPECT_TRUE(Has(r, ", not the listed hash " + bad.Hash + "; fetching it once more"))
      << r.Describe();
  EXPECT_TRUE(Has(r, "to [" + Path("r/bad.bin") +
                         "] failed: failed verification: the service lists hash " + bad.Hash +
                         ", what arrived has ETag "))
      << r.Describe();
  EXPECT_TRUE(Has(r, "summary: 1 files fetched, 0 up to date, 0 replaced, 1 failed")) << r.Describe();
  EXPECT_EQ(Tree(Path("r")).size(), 1u);  // no bad.bin, no temporary file
}

// Interrupted while the big file's blocks arrive (SIGINT, then SIGKILL):
// the next run fetches only what is missing and the tree is byte-exact; no
// temporary file and no lock is left.
TEST_F(RestoreTest, InterruptedRestoreResumes) {
  MakeRandomFile("tree/huge.bin", 6 * kBlk + 17, 5);
  WriteFile("tree/small", "small");
  ASSERT_EQ(Run({"MputArchive", "--vault", "v", "--dir", "tree", "--trimpath", Path("tree/")}).exit_code, 0);

  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string into = "r" + std::to_string(sig);
    Fault hold;
    hold.kind = Kind::kBlockDownload;
    hold.action = Fault::Action::kStall;
    if (sig == SIGINT) {
      // Block 5 held: the interrupt saves what the run has.
      hold.stall = std::chrono::milliseconds(60000);
      hold.match = [](const emu::RequestRecord& rec) {
        return rec.Header("Range").rfind("bytes=" + std::to_string(4 * kBlk), 0) == 0;
      };
    } else {
      // Every block slow: a progress record is written as each arrives, so
      // a kill finds the earlier ones on disk.
      hold.stall = std::chrono::milliseconds(1100);
      hold.count = -1;
    }
    emulator().faults().Add(hold);
    emulator().requests().Clear();
    RunOptions opts;
    opts.interrupt_when = AfterFinished(Kind::kBlockDownload, 3, 206);
    opts.interrupt_signal = sig;
    RunResult r = Restore({"--dir", into, "--threads", "1", "--dbinterval", "0"}, opts);
    ASSERT_TRUE(r.interrupted) << r.Describe();
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(Path(into + "/huge.bin")));  // never under its final name unverified
    emulator().faults().Clear();

    emulator().requests().Clear();
    r = Restore({"--dir", into});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Tree(Path(into)), Tree(Path("tree")));
    // The blocks the first run saved are not fetched again.
    EXPECT_LT(emulator().requests().CountFinished(Kind::kBlockDownload, 206), 7) << r.Describe();
    EXPECT_TRUE(Has(r, "resuming download of [")) << r.Describe();
    EXPECT_TRUE(LockFiles().empty());
  }
}

// Names are untrusted: each refused with one escaped error line, nothing
// written outside the target, the rest restored, exit 1. "/etc/x" under an
// empty prefix lands in D/etc/x.
TEST_F(RestoreTest, HostileNamesWriteNothingOutsideTheTarget) {
  const std::string src = WriteFile("src", "payload");
  for (const char* name : {"h/../x", "h/a/../../x", "h/a/./b", "h/", "h/link/x", "h/ok", "/etc/x",
                           "h/dup/x", "h/dup//x"}) {
    ASSERT_TRUE(emulator().StoreArchive("v", name, src).ok()) << name;
  }
  fs::create_directories(Path("d"));
  fs::create_directories(Path("outside"));
  fs::create_directory_symlink(Path("outside"), Path("d/link"));

  RunResult r = Restore({"--dir", "d", "--prefix", "h/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  for (const char* name : {"h/../x", "h/a/../../x", "h/a/./b", "h/"}) {
    EXPECT_TRUE(Has(r, std::string("refused archive name [") + name + "]")) << name << r.Describe();
  }
  EXPECT_TRUE(Has(r, "link is a symbolic link: not followed")) << r.Describe();
  // Two names of one path: the second is refused, not written at once.
  EXPECT_TRUE(Has(r, "refused archive name [h/dup/x]: another archive of this run restores to dup/x"))
      << r.Describe();
  EXPECT_EQ(ReadFile(Path("d/dup/x")), "payload");
  EXPECT_TRUE(Has(r, "summary: 2 files fetched, 0 up to date, 0 replaced, 6 failed")) << r.Describe();
  EXPECT_EQ(ReadFile(Path("d/ok")), "payload");
  EXPECT_TRUE(fs::is_empty(Path("outside")));
  EXPECT_FALSE(fs::exists(Path("x")));
  EXPECT_FALSE(fs::exists(workdir() + "/../x"));

  // A NUL in a name and a control character, from a listing the service
  // could send: refused and escaped.
  Fault fake;
  fake.kind = Kind::kList;
  fake.status = 200;
  fake.body = R"({"RetCode":0,"NextMarker":"","DataSet":[)"
              R"({"ArchiveName":"h/a\u0000b","Size":7,"Hash":"x"},)"
              R"({"ArchiveName":"h/\u001b[2J/../x","Size":7,"Hash":"x"}]})";
  emulator().faults().Add(fake);
  r = Restore({"--dir", "d2", "--prefix", "h/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "refused archive name [h/a\\x00b]: holds a NUL byte")) << r.Describe();
  EXPECT_TRUE(Has(r, "refused archive name [h/\\x1b[2J/../x]")) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_TRUE(Tree(Path("d2")).empty());

  r = Restore({"--dir", "e", "--pattern", "^/etc/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(Path("e/etc/x")), "payload");
}

// A listing whose marker comes back again would page for ever: the restore
// stops with an error instead, in the dry run and the real run alike.
TEST_F(RestoreTest, ListingThatRepeatsItsMarkerEnds) {
  Fault loop;
  loop.kind = Kind::kList;
  loop.status = 200;
  loop.count = -1;
  loop.body = R"({"RetCode":0,"NextMarker":"m","DataSet":[]})";
  emulator().faults().Add(loop);
  for (const char* dry : {"--dryrun=true", "--dryrun=false"}) {
    RunOptions opts;
    opts.timeout = std::chrono::seconds(20);
    RunResult r = Restore({"--dir", "d", dry}, opts);
    EXPECT_FALSE(r.timed_out) << dry;
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, "list archives: the listing repeats the marker m")) << r.Describe();
  }
  EXPECT_EQ(emulator().requests().OfKind(Kind::kList).size(), 4u);
}

TEST_F(RestoreTest, DryRunSendsOnlyTheListingAndWritesNothing) {
  WriteFile("tree/a", "aaa");
  WriteFile("tree/sub/b c", "bbbbb");
  ASSERT_EQ(Run({"PutArchive", "--vault", "v", "--dir", "tree", "--trimpath", Path("tree/"),
                 "--prefix", "p/"})
                .exit_code,
            0);
  emulator().requests().Clear();
  RunResult r = Restore({"--dir", "r", "--prefix", "p/", "--dryrun"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "would download p/a to " + Path("r/a") + " (3 bytes)")) << r.Describe();
  EXPECT_TRUE(HasLine(r, "would download p/sub/b c to " + Path("r/sub/b c") + " (5 bytes)"));
  EXPECT_TRUE(HasLine(r, "would download 2 files (8 bytes)"));
  for (const auto& rec : emulator().requests().All()) EXPECT_EQ(rec.kind, Kind::kList);
  EXPECT_FALSE(fs::exists(Path("r")));
  EXPECT_FALSE(fs::exists(home() + "/.ostrel/restore"));

  // --archive is not used with --dir.
  r = Restore({"--dir", "r", "--archive", "a", "--saveas", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "--archive and --saveas are not used with --dir")) << r.Describe();
}

}  // namespace
}  // namespace ostrel::e2e
