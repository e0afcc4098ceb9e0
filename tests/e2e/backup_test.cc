// Snapshots end to end: the built binary against the emulator, a fresh HOME
// per test. What the repository holds after each run (data archives named by
// their content, one manifest per snapshot), what went on the wire (the
// request log: no data archive is ever downloaded), and what is left after an
// interrupt, a retention run and a refused prune.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/manifest.h"
#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

class BackupTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
    data_ = Path("data");
    fs::create_directories(data_);
  }

  RunResult Backup(std::vector<std::string> extra = {}, const RunOptions& opts = {}) {
    std::vector<std::string> args = {"Backup", "--vault", "v", "--dir", data_, "--nobar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, opts);
  }

  std::vector<std::string> Archives(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& n : emulator().ArchiveNames("v")) {
      if (n.rfind(prefix, 0) == 0) out.push_back(n.substr(prefix.size()));
    }
    return out;
  }

  // The snapshot ids GetSnapshotList --json gives, oldest first.
  std::vector<nlohmann::json> List() {
    RunResult r = Run({"GetSnapshotList", "--vault", "v", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    std::vector<nlohmann::json> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // "type path" of each entry of the manifest of `id` as the vault stores
  // it (the cached copy, checked to be the stored one).
  std::vector<std::string> Entries(const std::string& id, SnapshotHeader* header = nullptr) {
    const std::string cached = home() + "/.ostrel/cache/snapshots/v/backup/" + id;
    EXPECT_EQ(FileSha256(cached), StoredSha256("v", "backup/snapshots/" + id));
    SnapshotHeader h;
    std::vector<SnapshotEntry> entries;
    const Status st = DecodeManifest(ReadFile(cached), &h, &entries);
    EXPECT_TRUE(st.ok()) << st.message();
    if (header != nullptr) *header = h;
    std::vector<std::string> out;
    for (const SnapshotEntry& e : entries) {
      std::string line = std::string(EntryTypeName(e.type)) + " " + e.path;
      if (!e.target.empty()) line += " -> " + e.target;
      out.push_back(line);
    }
    return out;
  }

  int64_t Count(emu::Kind k) { return emulator().requests().CountFinished(k); }
  int64_t CountAny(emu::Kind k) {
    return emulator().requests().Count([k](const emu::RequestRecord& r) { return r.kind == k; });
  }

  // Downloads of any archive under `prefix`, whatever their status.
  int64_t Downloads(const std::string& prefix) {
    return emulator().requests().Count([&](const emu::RequestRecord& r) {
      return (r.kind == emu::Kind::kDownload || r.kind == emu::Kind::kBlockDownload ||
              r.kind == emu::Kind::kProbe) &&
             r.archive.rfind(prefix, 0) == 0;
    });
  }

  std::string data_;
};

TEST_F(BackupTest, EachRunIsASnapshotOfItsTreeOverContentStoredOnce) {
  WriteFile("data/a.txt", "alpha");
  WriteFile("data/same1", "dup");
  WriteFile("data/sub/same2", "dup");
  WriteFile("data/zero", "");
  WriteFile("data/h1", "linked");
  ASSERT_EQ(::link(Path("data/h1").c_str(), Path("data/h2").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", Path("data/link").c_str()), 0);
  ASSERT_EQ(::mkfifo(Path("data/fifo").c_str(), 0600), 0);
  fs::create_directories(Path("data/empty"));
  WriteFile("data/bad\xff name\n", "raw");

  RunResult r = Backup({"--tag", "first"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // alpha, dup, linked, raw: identical files share one archive, the empty
  // file has none.
  EXPECT_EQ(Archives("backup/data/").size(), 4u);
  for (const std::string& etag : Archives("backup/data/")) {
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", "backup/data/" + etag, &info).ok());
    EXPECT_EQ(info.Hash, etag);  // the store checks itself
  }
  EXPECT_TRUE(Archives("backup/locks/").empty());

  WriteFile("data/a.txt", "ALPHA!");
  r = Backup();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Archives("backup/data/").size(), 5u);

  // A deleted file and a renamed one: no content is sent.
  ASSERT_EQ(::unlink(Path("data/sub/same2").c_str()), 0);
  ASSERT_EQ(::rename(Path("data/same1").c_str(), Path("data/same3").c_str()), 0);
  emulator().requests().Clear();
  r = Backup();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(CountAny(emu::Kind::kInit), 0);
  EXPECT_EQ(CountAny(emu::Kind::kPart), 0);
  EXPECT_EQ(Archives("backup/data/").size(), 5u);

  const std::vector<nlohmann::json> snaps = List();
  ASSERT_EQ(snaps.size(), 3u);
  r = Run({"GetSnapshotList", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::vector<std::string> table = r.OutLines();
  ASSERT_EQ(table.size(), 5u) << r.Describe();
  EXPECT_EQ(table[0].substr(0, 36), "ID                             Time ");
  EXPECT_EQ(table[1].substr(0, 29), snaps[0]["id"].get<std::string>());
  EXPECT_NE(table[1].find("  6      "), std::string::npos) << table[1];  // files
  EXPECT_NE(table[1].find("  first  " + data_), std::string::npos) << table[1];
  EXPECT_EQ(table[4], "3 snapshots");
  EXPECT_EQ(snaps[0]["tags"], nlohmann::json::array({"first"}));
  const std::vector<std::string> common_head = {"dir .", "file a.txt", "file bad\xff name\n",
                                                "dir empty", "fifo fifo", "file h1",
                                                "hardlink h2 -> h1", "symlink link -> a.txt"};
  std::vector<std::string> first = common_head, third = common_head;
  for (const char* e : {"file same1", "dir sub", "file sub/same2", "file zero"}) first.push_back(e);
  for (const char* e : {"file same3", "dir sub", "file zero"}) third.push_back(e);
  SnapshotHeader h;
  EXPECT_EQ(Entries(snaps[0]["id"], &h), first);
  EXPECT_TRUE(h.complete);
  EXPECT_EQ(h.paths, std::vector<std::string>{data_});
  EXPECT_EQ(h.files, 6u);  // h2 is a hard link, not a file of its own
  EXPECT_EQ(Entries(snaps[1]["id"]), first);
  EXPECT_EQ(Entries(snaps[2]["id"]), third);
  // The non-UTF-8 name travels as Base64 in the manifest.
  EXPECT_NE(ReadFile(home() + "/.ostrel/cache/snapshots/v/backup/" +
                     snaps[0]["id"].get<std::string>())
                .find("\"path_b64\""),
            std::string::npos);
}

TEST_F(BackupTest, NoCommandDownloadsDataAndAnUnchangedTreeSendsNone) {
  WriteFile("data/a", "alpha");
  MakeRandomFile("data/big", BLKSIZE + 10);
  // A file's ETag is kept only once its last change has settled (the clock
  // that stamps files is coarse): then the next run reads no file.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  RunResult r = Backup();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "backup: 3 entries walked, 2 files read, 0 unchanged")) << r.Describe();

  emulator().requests().Clear();
  r = Backup();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "backup: 3 entries walked, 0 files read, 2 unchanged")) << r.Describe();
  for (const emu::RequestRecord& rec : emulator().requests().All()) {
    // Listings, the lock (written and deleted) and the manifest: nothing else.
    const bool lock = rec.archive.rfind("backup/locks/", 0) == 0;
    const bool manifest = rec.archive.rfind("backup/snapshots/", 0) == 0;
    EXPECT_TRUE(rec.kind == emu::Kind::kList ||
                (rec.kind == emu::Kind::kSinglePut && (lock || manifest)) ||
                (rec.kind == emu::Kind::kDelete && lock))
        << emu::KindName(rec.kind) << " " << rec.archive;
  }
  EXPECT_EQ(Count(emu::Kind::kSinglePut), 2);

  // A listing with an empty cache downloads each manifest once, and only
  // manifests; a second listing downloads nothing.
  fs::remove_all(home() + "/.ostrel/cache");
  emulator().requests().Clear();
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Downloads(""), 2);
  EXPECT_EQ(Downloads("backup/snapshots/"), 2);
  emulator().requests().Clear();
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Downloads(""), 0);

  emulator().requests().Clear();
  r = Run({"ForgetSnapshot", "--vault", "v", "--keep-last", "1", "--prune"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Downloads("backup/data/"), 0);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_EQ(Archives("backup/data/").size(), 2u);  // the kept snapshot names both
}

TEST_F(BackupTest, InterruptedBackupLeavesNoSnapshotAndTheRerunSendsTheRest) {
  for (int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string repo = sig == SIGINT ? "int" : "kill";
    fs::remove_all(data_);
    MakeRandomFile("data/big", 2 * BLKSIZE + 100, sig);  // three blocks
    WriteFile("data/small", repo);
    emulator().requests().Clear();
    emulator().faults().Clear();
    // Every block after a file's first stalls: the small file is stored,
    // the big one is one block in when the signal comes.
    StallPartsFrom(1);
    RunOptions opts;
    opts.interrupt_signal = sig;
    // The tool's own lines say when each file's first block is marked
    // done and the small file is finished.
    opts.interrupt_on_output = [](std::string_view out) {
      int seq = 0;
      for (size_t at = out.find("]seq"); at != std::string_view::npos; at = out.find("]seq", at + 1)) {
        ++seq;
      }
      return seq >= 2 && out.find("]Finish ETag:") != std::string_view::npos;
    };
    RunResult r = Backup({"--repo", repo}, opts);
    ASSERT_TRUE(r.interrupted) << r.Describe();
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Archives(repo + "/snapshots/").empty());
    EXPECT_EQ(Archives(repo + "/data/").size(), 1u);  // the small file's
    if (sig == SIGINT) {
      EXPECT_TRUE(Archives(repo + "/locks/").empty());
    }

    emulator().faults().Clear();
    emulator().requests().Clear();
    r = Backup({"--repo", repo});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Archives(repo + "/snapshots/").size(), 1u);
    EXPECT_EQ(Archives(repo + "/data/").size(), 2u);
    // The stored content is not sent again; after SIGINT the big file's
    // upload goes on from its saved blocks.
    std::string small;
    ASSERT_TRUE(Etag(Path("data/small"), &small).ok());
    for (const emu::RequestRecord& rec : emulator().requests().OfKind(emu::Kind::kInit)) {
      EXPECT_NE(rec.archive, repo + "/data/" + small);
    }
    if (sig == SIGINT) {
      EXPECT_EQ(CountAny(emu::Kind::kInit), 0);
      EXPECT_EQ(Count(emu::Kind::kPart), 2);
    }
    std::string etag;
    ASSERT_TRUE(Etag(Path("data/big"), &etag).ok());
    EXPECT_EQ(StoredSha256("v", repo + "/data/" + etag), FileSha256(Path("data/big")));
  }
}


// Snapshots made with --time, each of a tree with content of its own; each
// rule's dry run names what it keeps; the real run forgets the rest and
// prunes exactly their data.
TEST_F(BackupTest, ForgetKeepsWhatEachRuleKeepsAndPrunesOnlyUnnamedData) {
  const std::vector<std::string> times = {
      "2025-06-15T12:00:00Z", "2026-12-31T23:30:00Z", "2027-01-01T08:00:00Z",
      "2027-01-01T08:30:00Z", "2027-01-01T10:00:00Z", "2027-01-02T09:00:00Z",  // a Saturday
      "2027-01-04T09:00:00Z",                                                   // a Monday
      "2027-01-04T09:10:00+00:00"};
  std::map<std::string, int> index;  // snapshot id -> its place in `times`
  for (size_t i = 0; i < times.size(); ++i) {
    WriteFile("data/x", "content " + std::to_string(i));
    RunResult r = Backup({"--time", times[i]});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
  }
  for (const nlohmann::json& j : List()) {
    index[j["id"]] = static_cast<int>(index.size());
  }
  ASSERT_EQ(index.size(), times.size());

  struct Case {
    std::vector<std::string> rules;
    std::set<int> kept;
  };
  const std::vector<Case> cases = {
      {{"--keep-last", "2"}, {7, 6}},
      {{"--keep-hourly", "3"}, {7, 5, 4}},
      {{"--keep-daily", "2"}, {7, 5}},
      {{"--keep-weekly", "2"}, {7, 5}},  // ISO weeks 2027-W01 and 2026-W53
      {{"--keep-monthly", "2"}, {7, 1}},
      {{"--keep-yearly", "3"}, {7, 1, 0}},
      {{"--keep-within", "2d"}, {7, 6}},
      {{"--keep-within", "3d"}, {7, 6, 5, 4}},
      {{"--keep-within", "1y6m"}, {7, 6, 5, 4, 3, 2, 1}},
      {{"--keep-last", "1", "--keep-monthly", "2"}, {7, 1}},
  };
  emulator().requests().Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules[0] + " " + c.rules[1]);
    std::vector<std::string> args = {"ForgetSnapshot", "--vault", "v", "--dryrun", "--prune"};
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::set<int> kept;
    int64_t forgotten = 0;
    for (const std::string& line : r.OutLines()) {
      if (line.rfind("keep    ", 0) == 0) kept.insert(index.at(line.substr(8, 29)));
      if (line.rfind("would forget  ", 0) == 0) ++forgotten;
    }
    EXPECT_EQ(kept, c.kept) << r.Describe();
    EXPECT_EQ(forgotten, static_cast<int64_t>(times.size() - c.kept.size()));
    EXPECT_TRUE(HasLine(r, "[INFO]would prune " + std::to_string(forgotten) +
                               " data archives (" + std::to_string(forgotten * 9) + " bytes)"))
        << r.Describe();
  }
  // Dry runs delete nothing and write no lock.
  EXPECT_EQ(CountAny(emu::Kind::kDelete), 0);
  EXPECT_EQ(CountAny(emu::Kind::kSinglePut), 0);

  RunResult r = Run({"ForgetSnapshot", "--vault", "v", "--keep-daily", "2", "--prune"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::set<int> left;
  for (const nlohmann::json& j : List()) left.insert(index.at(j["id"]));
  EXPECT_EQ(left, (std::set<int>{7, 5}));
  EXPECT_EQ(Archives("backup/data/").size(), 2u);
  EXPECT_EQ(fs::exists(home() + "/.ostrel/cache/snapshots/v/backup/" + index.begin()->first), false);

  // Without a rule nothing is forgotten.
  r = Run({"ForgetSnapshot", "--vault", "v", "--prune"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Has(r, "no retention rule given")) << r.Describe();
  EXPECT_EQ(List().size(), 2u);
}

// A prune and a backup never run together: each writes its lock, then
// refuses while the other's is there.
TEST_F(BackupTest, PruneAndBackupRefuseBesideEachOthersLock) {
  WriteFile("data/a", "alpha");
  ASSERT_EQ(Backup().exit_code, 0);
  WriteFile("data/a", "beta");
  ASSERT_EQ(Backup().exit_code, 0);
  const std::string body = WriteFile("lockbody", "{}\n");

  const std::string backup_lock = "backup/locks/2027-01-03T10-00-00Z-0000abcd.backup.4242.elsewhere";
  ASSERT_TRUE(emulator().StoreArchive("v", backup_lock, body).ok());
  emulator().requests().Clear();
  RunResult r = Run({"ForgetSnapshot", "--vault", "v", "--keep-last", "1", "--prune"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "is locked by a backup: " + backup_lock)) << r.Describe();
  EXPECT_EQ(List().size(), 2u);
  // Its own lock, and nothing else, was deleted.
  for (const emu::RequestRecord& rec : emulator().requests().OfKind(emu::Kind::kDelete)) {
    EXPECT_EQ(rec.archive.rfind("backup/locks/", 0), 0u) << rec.archive;
  }
  EXPECT_EQ(Archives("backup/locks/").size(), 1u);
  // A backup goes on beside another backup.
  WriteFile("data/a", "gamma");
  EXPECT_EQ(Backup().exit_code, 0);

  ASSERT_TRUE(emulator().StoreArchive("v", "backup/locks/2027-01-03T10-00-00Z-0000abcd.prune.7.elsewhere", body).ok());
  WriteFile("data/a", "delta");
  emulator().requests().Clear();
  r = Backup();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "is locked by a prune: backup/locks/2027-01-03T10-00-00Z-0000abcd.prune.7.elsewhere"))
      << r.Describe();
  EXPECT_EQ(CountAny(emu::Kind::kInit), 0);
  EXPECT_EQ(List().size(), 3u);
}

// An entry the backup cannot read: reported, the snapshot written without it
// and marked incomplete, exit status 3. Run as nobody, so that the file's
// mode holds even when the tests run as root.
TEST_F(BackupTest, UnreadableFileGivesAnIncompleteSnapshotAndExitThree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/setpriv";
  WriteFile("data/ok", "fine");
  const std::string secret = WriteFile("data/secret", "hidden");
  ASSERT_EQ(::chmod(secret.c_str(), 0000), 0);
  for (const std::string& d : {root(), workdir(), data_}) ::chmod(d.c_str(), 0755);
  for (const std::string& p : {home(), Path("config.cfg")}) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  RunOptions opts;
  opts.wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  RunResult r = Backup({}, opts);
  EXPECT_EQ(r.exit_code, 3) << r.Describe();
  EXPECT_TRUE(Has(r, "backup: cannot read " + secret + ": ")) << r.Describe();
  EXPECT_TRUE(Has(r, "is incomplete: 1 entries could not be read")) << r.Describe();
  const std::vector<std::string> snaps = Archives("backup/snapshots/");
  ASSERT_EQ(snaps.size(), 1u);
  SnapshotHeader h;
  EXPECT_EQ(Entries(snaps[0], &h), (std::vector<std::string>{"dir .", "file ok"}));
  EXPECT_FALSE(h.complete);
  EXPECT_EQ(h.unreadable, 1u);
}


// A file that changes between the walk and its upload, or while its
// blocks are read, is not stored under the walk's ETag: the run fails,
// writes no snapshot and leaves no data archive whose content differs from
// its name; the next run stores it.
TEST_F(BackupTest, FileChangedWhileItIsSentIsNeverStoredUnderTheWalksName) {
  const std::string f = WriteFile("data/f", "before");
  emu::Fault hook;
  hook.kind = emu::Kind::kInit;
  hook.count = -1;
  bool changed = false;
  hook.match = [&](const emu::RequestRecord&) {
    if (!changed) {
      changed = true;  // the file is hashed; its block is not read yet
      WriteFile("data/f", "after!");
    }
    return false;
  };
  emulator().faults().Add(hook);
  RunResult r = Backup();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "backup failed: 1 contents not stored; no snapshot written")) << r.Describe();
  EXPECT_TRUE(Archives("backup/snapshots/").empty());
  for (const std::string& etag : Archives("backup/data/")) {
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", "backup/data/" + etag, &info).ok());
    EXPECT_EQ(info.Hash, etag);
  }
  emulator().faults().Clear();
  r = Backup();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::string etag;
  ASSERT_TRUE(Etag(f, &etag).ok());
  EXPECT_EQ(StoredSha256("v", "backup/data/" + etag), FileSha256(f));
}

}  // namespace
}  // namespace ostrel::e2e
