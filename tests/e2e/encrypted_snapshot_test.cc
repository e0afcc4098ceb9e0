// Encrypted snapshot repositories end to end: a tree through Backup
// --encrypt and RestoreSnapshot comes back exactly, while nothing the
// service stores or is sent names a file, holds its content or its content
// ETag; a wrong password changes nothing; damage is found; passwords are
// added and removed; an interrupted backup resumes block by block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;
using emu::RequestRecord;

constexpr int64_t kBlk = 4 << 20;

// 16 bytes as one 64-bit value (two halves mixed): equal runs, equal values.
uint64_t RunHash(const char* p) {
  uint64_t a, b;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  return a ^ (b * 0x9e3779b97f4a7c15ull + (b >> 29));
}

class EncryptedSnapshotTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault("v", R"({"threads": 4})");
    pw1_ = Password("pw1", "first pass phrase 7Qx");
    pw2_ = Password("pw2", "second pass phrase 9Lm");
  }

  std::string Password(const std::string& name, const std::string& text) {
    const std::string p = WriteFile("secrets/" + name, text + "\n");
    EXPECT_EQ(chmod(p.c_str(), 0600), 0);
    return p;
  }

  RunResult Cmd(std::vector<std::string> args, const std::string& pw, const RunOptions& ro = {}) {
    if (!pw.empty()) {
      args.push_back("--password-file");
      args.push_back(pw);
    }
    return Run(args, ro);
  }

  // The tree: files of 0 bytes to three blocks, modes, a symlink, a name
  // that is not UTF-8.
  void MakeTree() {
    src_ = Path("src");
    fs::create_directories(src_ + "/confidential-dir");
    WriteFile("src/empty-file-name", "");
    WriteFile("src/tiny-file-name", "tiny content of a small file here");
    MakeRandomFile("src/one-block-file", kBlk, 3);
    MakeRandomFile("src/confidential-dir/three-block-file", 2 * kBlk + 4321, 4);
    WriteFile("src/private-0600-file", "only mine, only mine, only mine");
    ASSERT_EQ(chmod((src_ + "/private-0600-file").c_str(), 0600), 0);
    WriteFile(std::string("src/non-utf8-\xff\xfe-name"), "bytes under a name not in UTF-8");
    ASSERT_EQ(symlink("tiny-file-name", (src_ + "/symlink-to-tiny").c_str()), 0);
    struct timespec ts[2] = {{978307200, 5}, {978307200, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/tiny-file-name").c_str(), ts, 0), 0);
  }

  std::vector<std::string> Find(const std::string& dir) {
    const std::string out = Path("find.out");
    const std::string cmd = "cd '" + dir + "' && find . -printf '%y %P %s %m %T@ %l\\0' | " +
                            "LC_ALL=C sort -z > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::string> lines;
    std::string line;
    for (char c : ReadFile(out)) {
      if (c != '\0') {
        line += c;
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
    return lines;
  }

  static std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file() && !it->is_symlink()) {
        out[fs::relative(it->path(), dir).string()] = ReadFile(it->path());
      }
    }
    return out;
  }

  // Every file the emulator keeps (its storage: everything under the test's
  // root but the tool's HOME and working directory), concatenated.
  std::string Storage() {
    std::string all;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string p = it->path().string();
      if (p.rfind(home(), 0) == 0 || p.rfind(workdir(), 0) == 0) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && !it->is_symlink()) all += ReadFile(p);
    }
    return all;
  }

  // What went on the wire as the emulator logged it: targets and headers.
  std::string Wire() {
    std::string all;
    for (const RequestRecord& r : emulator().requests().All()) {
      all += r.target + "\n" + r.archive + "\n";
      for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    }
    return all;
  }

  std::vector<std::string> Archives(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& n : emulator().ArchiveNames("v")) {
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }

  std::string src_, pw1_, pw2_;
};

TEST_F(EncryptedSnapshotTest, RoundTripIsExactAndTheServiceLearnsNoNameNorContent) {
  MakeTree();
  RunResult r = Cmd({"Backup", "--vault", "v", "--dir", src_, "--encrypt", "--nobar"}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_EQ(Archives("backup/keys/").size(), 1u);

  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Find(Path("t")), Find(src_));
  EXPECT_EQ(Contents(Path("t")), Contents(src_));

  // A second restore finds every file in place and fetches nothing.
  emulator().requests().Clear();
  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(emulator().requests().Count([](const RequestRecord& q) {
    return (q.kind == Kind::kBlockDownload || q.kind == Kind::kDownload) &&
           q.archive.rfind("backup/keys/", 0) != 0;
  }),
            0);

  // An unchanged second backup sends no data, only a manifest.
  emulator().requests().Clear();
  r = Cmd({"Backup", "--vault", "v", "--dir", src_, "--nobar"}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kPart), 0);
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kSinglePut), 2);  // lock, manifest

  // Listing, checking and reading back all work with the password.
  r = Cmd({"GetSnapshotList", "--vault", "v"}, pw1_);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "2 snapshots")) << r.out;
  r = Cmd({"CheckBackup", "--vault", "v", "--read-data"}, pw1_);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();

  const std::string stored = Storage();
  const std::string wire = Wire();
  ASSERT_GT(stored.size(), static_cast<size_t>(3 * kBlk));
  // Every 16-byte run the storage holds, at every offset, as a hash.
  std::vector<uint64_t> runs;
  runs.reserve(stored.size());
  for (size_t at = 0; at + 16 <= stored.size(); ++at) runs.push_back(RunHash(stored.data() + at));
  std::sort(runs.begin(), runs.end());
  for (const auto& [rel, content] : Contents(src_)) {
    for (const std::string& part : {fs::path(rel).filename().string(), rel}) {
      EXPECT_EQ(stored.find(part), std::string::npos) << part;
      EXPECT_EQ(wire.find(part), std::string::npos) << part;
    }
    std::string etag;
    if (!content.empty()) {
      ASSERT_TRUE(Etag(src_ + "/" + rel, &etag).ok());
      EXPECT_EQ(stored.find(etag), std::string::npos) << rel;
      EXPECT_EQ(wire.find(etag), std::string::npos) << rel;
    }
    // No 16-byte run of any file: every run at a step of 8 bytes.
    for (size_t at = 0; at + 16 <= content.size(); at += 8) {
      ASSERT_FALSE(std::binary_search(runs.begin(), runs.end(), RunHash(content.data() + at)))
          << rel << " at " << at;
    }
  }
  for (const char* name : {"confidential-dir", "symlink-to-tiny", "src"}) {
    EXPECT_EQ(stored.find(std::string("\"") + name), std::string::npos) << name;
  }
  // Nor does the password sit anywhere: not in the vault, the local state
  // or the logs.
  for (const std::string& pw : {std::string("first pass phrase 7Qx")}) {
    EXPECT_EQ(stored.find(pw), std::string::npos);
    std::string local;
    for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_regular_file() && !it->is_symlink()) local += ReadFile(it->path());
    }
    EXPECT_EQ(local.find(pw), std::string::npos);
    EXPECT_EQ(r.out.find(pw), std::string::npos);
  }
}

TEST_F(EncryptedSnapshotTest, WrongOrMissingPasswordIsOneErrorAndChangesNothing) {
  MakeTree();
  ASSERT_EQ(Cmd({"Backup", "--vault", "v", "--dir", src_, "--encrypt", "--nobar"}, pw1_).exit_code, 0);
  const std::vector<std::string> before = emulator().ArchiveNames("v");
  WriteFile("src/new-file", "new");
  struct Case {
    std::vector<std::string> args;
    std::string pw;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"Backup", "--vault", "v", "--dir", src_, "--nobar"}, pw2_, "wrong password"},
      {{"Backup", "--vault", "v", "--dir", src_, "--nobar"}, "", "--password-file"},
      {{"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw2_,
       "wrong password"},
      {{"GetSnapshotList", "--vault", "v"}, pw2_, "wrong password"},
      {{"ForgetSnapshot", "--vault", "v", "--keep-last", "1", "--prune"}, pw2_, "wrong password"},
      {{"CheckBackup", "--vault", "v"}, pw2_, "wrong password"},
      {{"BackupKey", "--vault", "v", "--list"}, pw2_, "wrong password"},
  };
  for (const Case& c : cases) {
    emulator().requests().Clear();
    RunResult r = Cmd(c.args, c.pw);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << r.Describe();
    EXPECT_TRUE(Has(r, c.says)) << c.args[0] << r.Out();
    // Only the keys were listed and read: nothing sent, deleted or listed
    // beyond them.
    for (const RequestRecord& q : emulator().requests().All()) {
      EXPECT_TRUE(q.kind == Kind::kList || (q.kind == Kind::kDownload &&
                                            q.archive.rfind("backup/keys/", 0) == 0))
          << c.args[0] << " " << q.method << " " << q.target;
    }
    EXPECT_EQ(emulator().ArchiveNames("v"), before);
  }
  EXPECT_FALSE(fs::exists(Path("t")));
  // A password file others can read is refused before anything is asked.
  ASSERT_EQ(chmod(pw1_.c_str(), 0644), 0);
  RunResult r = Cmd({"GetSnapshotList", "--vault", "v"}, pw1_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "chmod 600")) << r.Out();
  ASSERT_EQ(chmod(pw1_.c_str(), 0600), 0);
  // The variable names a file, as the option does.
  RunOptions ro;
  ro.env = {"OSTREL_PASSWORD_FILE=" + pw1_};
  r = Run({"GetSnapshotList", "--vault", "v"}, ro);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
}

TEST_F(EncryptedSnapshotTest, DamageInADataArchiveOrAManifestIsFound) {
  WriteFile("src/small", "small and good");
  MakeRandomFile("src/big", 3 << 20, 9);
  ASSERT_EQ(Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--encrypt", "--nobar"}, pw1_)
                .exit_code,
            0);
  std::string big_archive;
  for (const std::string& a : Archives("backup/data/")) {
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", a, &info).ok());
    if (info.Size > (1 << 20)) big_archive = a;
  }
  ASSERT_FALSE(big_archive.empty());
  ASSERT_TRUE(emulator().DamageArchive("v", big_archive, 100000).ok());

  RunResult r = Cmd({"CheckBackup", "--vault", "v"}, pw1_);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();  // the listing still says all is well
  r = Cmd({"CheckBackup", "--vault", "v", "--read-data"}, pw1_);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, ": big: ")) << r.Out();
  EXPECT_TRUE(Has(r, big_archive)) << r.Out();
  EXPECT_FALSE(Has(r, ": small: "));

  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw1_);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_FALSE(fs::exists(Path("t/big")));
  EXPECT_EQ(ReadFile(Path("t/small")), "small and good");
  for (const auto& e : fs::directory_iterator(Path("t"))) {
    EXPECT_TRUE(e.path().filename() == "small") << e.path();  // no partial file left
  }

  // A damaged manifest, not cached here: every reader names it.
  const std::vector<std::string> manifests = Archives("backup/snapshots/");
  ASSERT_EQ(manifests.size(), 1u);
  ASSERT_TRUE(emulator().DamageArchive("v", manifests[0], 50).ok());
  fs::remove_all(home() + "/.ostrel/cache");
  r = Cmd({"CheckBackup", "--vault", "v", "--read-data"}, pw1_);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, manifests[0])) << r.Out();
  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t2")}, pw1_);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_FALSE(fs::exists(Path("t2/small")));
  r = Cmd({"GetSnapshotList", "--vault", "v"}, pw1_);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
}

TEST_F(EncryptedSnapshotTest, PasswordsAreAddedAndRemovedButNeverTheLast) {
  WriteFile("src/f", "content");
  ASSERT_EQ(Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--encrypt", "--nobar"}, pw1_)
                .exit_code,
            0);
  RunResult r = Cmd({"BackupKey", "--vault", "v", "--add", "--new-password-file", pw2_}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_EQ(Archives("backup/keys/").size(), 2u);
  // Either password opens the repository.
  for (const std::string& pw : {pw1_, pw2_}) {
    r = Cmd({"GetSnapshotList", "--vault", "v"}, pw);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
  r = Cmd({"BackupKey", "--vault", "v", "--list"}, pw2_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "2 keys")) << r.out;
  const std::string first = Archives("backup/keys/")[0].substr(12);
  const std::string second = Archives("backup/keys/")[1].substr(12);
  const std::string mine = r.out.find("* " + first) != std::string::npos ? first : second;
  const std::string other = mine == first ? second : first;

  // The first password's key goes (removed with the second password).
  r = Cmd({"BackupKey", "--vault", "v", "--remove", other}, pw2_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Archives("backup/keys/"), std::vector<std::string>{"backup/keys/" + mine});
  r = Cmd({"GetSnapshotList", "--vault", "v"}, pw1_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "wrong password")) << r.Out();
  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw2_);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(Path("t/f")), "content");

  // The last key stays.
  r = Cmd({"BackupKey", "--vault", "v", "--remove", mine}, pw2_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "is the last key")) << r.Out();
  EXPECT_EQ(Archives("backup/keys/").size(), 1u);
  r = Cmd({"BackupKey", "--vault", "v", "--remove", "nosuchkey"}, pw2_);
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(EncryptedSnapshotTest, PruneDeletesOnlyWhatNoKeptSnapshotNames) {
  WriteFile("src/kept", "kept in both snapshots");
  WriteFile("src/changed", "first version");
  ASSERT_EQ(Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--encrypt", "--nobar",
                 "--time", "2027-01-01T00:00:00Z"},
                pw1_)
                .exit_code,
            0);
  WriteFile("src/changed", "second version");
  ASSERT_EQ(Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--nobar", "--time",
                 "2027-01-02T00:00:00Z"},
                pw1_)
                .exit_code,
            0);
  ASSERT_EQ(Archives("backup/data/").size(), 3u);
  RunResult r = Cmd({"ForgetSnapshot", "--vault", "v", "--keep-last", "1", "--prune"}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Archives("backup/data/").size(), 2u);
  EXPECT_EQ(Archives("backup/snapshots/").size(), 1u);
  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Contents(Path("t")), Contents(Path("src")));

  // A plain repository is not turned into an encrypted one, nor is a
  // password given for it taken silently.
  ASSERT_EQ(Run({"Backup", "--vault", "v", "--dir", Path("src"), "--repo", "plain", "--nobar"})
                .exit_code,
            0);
  r = Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--repo", "plain", "--encrypt",
           "--nobar"},
          pw1_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "holds unencrypted snapshots")) << r.Out();
  EXPECT_TRUE(Archives("plain/keys/").empty());
  r = Cmd({"GetSnapshotList", "--vault", "v", "--repo", "plain"}, pw1_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "is not encrypted")) << r.Out();
}

TEST_F(EncryptedSnapshotTest, InterruptedBackupResumesBlockByBlock) {
  MakeRandomFile("src/big", 6 * kBlk, 5);
  WriteConfig("v", "config.cfg", R"({"threads": 1})");
  // The first three parts go through, every later one stalls, so the
  // interrupt always comes with the upload part way through, whatever the
  // machine's speed.
  StallPartsFrom(3);
  RunOptions ro;
  ro.interrupt_when = AfterFinished(Kind::kPart, 3);
  RunResult r = Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--encrypt", "--nobar"}, pw1_, ro);
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Archives("backup/snapshots/").empty());
  const int64_t sent_first = emulator().requests().CountFinished(Kind::kPart);
  ASSERT_GE(sent_first, 3);
  ASSERT_LT(sent_first, 7);

  emulator().faults().Clear();
  emulator().requests().Clear();
  r = Cmd({"Backup", "--vault", "v", "--dir", Path("src"), "--nobar"}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // 6 blocks of content seal to 7 blocks: the rerun takes up the upload and
  // sends only the blocks it does not hold.
  const int64_t sent_again = emulator().requests().CountFinished(Kind::kPart);
  EXPECT_LT(sent_again, 7);
  int64_t stored = -1;
  const std::string out = r.Out();
  const size_t at = out.find(" of 7 blocks already stored");
  ASSERT_NE(at, std::string::npos) << out;
  stored = std::stoll(out.substr(out.rfind(' ', at - 1) + 1));
  // A block whose reply came in the moment of the interrupt may not have
  // reached the record: it is sent again, never skipped.
  EXPECT_GE(stored, 1);
  EXPECT_LE(stored, 3);
  EXPECT_EQ(sent_again, 7 - stored);
  EXPECT_EQ(Archives("backup/snapshots/").size(), 1u);
  r = Cmd({"RestoreSnapshot", "--vault", "v", "--snapshot", "latest", "--dir", Path("t")}, pw1_);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("t/big")), FileSha256(Path("src/big")));
}

}  // namespace
}  // namespace ostrel::e2e
