// Runs that end badly, and the runs after them: signals (SIGTERM, SIGHUP,
// SIGINT, SIGKILL) in the middle of a transfer, locks of live and dead runs,
// a state directory that cannot be written, damaged state databases. The
// built tool against the emulator; what must hold each time is that the next
// run gets on with the work by itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <functional>
#include <map>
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
constexpr int64_t kBlk = 4194304;

const char kBusyDir[] = "[ERROR]another process is also uploading files in this dir, we have to exit\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A moment for a signal: the tool has logged `n` blocks as done ("seq" lines,
// written when a block is marked, before any record of it).
std::function<bool(std::string_view)> SeqLines(int n) {
  return [n](std::string_view out) {
    int seen = 0;
    for (size_t at = out.find("]seq"); at != std::string_view::npos; at = out.find("]seq", at + 1)) {
      ++seen;
    }
    return seen >= n;
  };
}

class CrashTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }

  // Holds request kind `k` (a part upload when `part` >= 0, else any) for a
  // minute: where a signal lands while the request is in flight.
  void Hold(Kind k, int64_t part = -1) {
    Fault f;
    f.kind = k;
    f.action = Fault::Action::kStall;
    f.stall = std::chrono::milliseconds(60000);
    f.part = part;
    emulator().faults().Add(f);
  }

  // Holds the block download of block n (from 1).
  void HoldBlock(int64_t n) {
    Fault f;
    f.kind = Kind::kBlockDownload;
    f.action = Fault::Action::kStall;
    f.stall = std::chrono::milliseconds(60000);
    const std::string range = "bytes=" + std::to_string((n - 1) * kBlk) + "-";
    f.match = [range](const RequestRecord& r) { return r.Header("Range").rfind(range, 0) == 0; };
    emulator().faults().Add(f);
  }

  // Part numbers (uploads) or range starts in blocks, from 1 (downloads) of
  // the requests answered 200/206 since the log was cleared, sorted.
  std::vector<int64_t> PartsSent() {
    std::vector<int64_t> out;
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kPart)) {
      if (r.finished && r.status == 200) out.push_back(r.part);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int64_t> BlocksFetched() {
    std::vector<int64_t> out;
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kBlockDownload)) {
      if (!r.finished || r.status != 206) continue;
      const std::string range = r.Header("Range");  // "bytes=a-b"
      out.push_back(std::stoll(range.substr(6)) / kBlk + 1);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // From the first request of kind `k` on, for `length`, every request of
  // that kind is answered 503: the service is down for a while.
  void Outage(Kind k, std::chrono::seconds length) {
    auto start = std::make_shared<std::atomic<int64_t>>(0);
    Fault f;
    f.kind = k;
    f.action = Fault::Action::kStatus;
    f.status = 503;
    f.count = -1;
    f.match = [start, length](const RequestRecord&) {
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
      int64_t first = 0;
      start->compare_exchange_strong(first, now);
      return now - start->load() < std::chrono::milliseconds(length).count();
    };
    emulator().faults().Add(f);
  }

  // Checks a run that rode out an outage of request kind `k`: it succeeded,
  // the service did answer 503 for a while, and each wait of the run is a
  // warn line of its own naming the attempt, the reason and the delay.
  void ExpectRiddenOut(const RunResult& r, Kind k, int limit) {
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_GT(emulator().requests().CountFinished(k, 503), 0);
    // Waits so far of each retried thing (several files of a Sync retry
    // side by side), by the text before ": attempt".
    std::map<std::string, int> waits;
    for (const std::string& out_line : r.OutLines()) {
      if (!Contains(out_line, "failed (") || !Contains(out_line, "next attempt in ")) continue;
      // The wait's line, from its level tag on.
      const size_t tag = out_line.find("[WARN]");
      ASSERT_NE(tag, std::string::npos) << out_line;
      const std::string line = out_line.substr(tag);
      const size_t at = line.find(": attempt ");
      ASSERT_NE(at, std::string::npos) << line;
      const int n = ++waits[line.substr(0, at)];
      EXPECT_TRUE(Contains(line, ": attempt " + std::to_string(n) + " of " +
                                     std::to_string(limit) + " failed ("))
          << line;
      EXPECT_TRUE(Contains(line, "503")) << line;
    }
    EXPECT_FALSE(waits.empty()) << r.Describe();
    for (const auto& [what, n] : waits) EXPECT_LT(n, limit) << what;
  }

  // The database directories of one kind of store ("mput", "mdownload",
  // "sync") under the child's HOME.
  std::vector<std::string> StoreDirs(const std::string& kind) const {
    std::vector<std::string> out;
    const fs::path dir = home() + "/.ostrel/" + kind + "/leveldb";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename() == "CURRENT") {
        out.push_back(e.path().parent_path().string());
      }
    }
    return out;
  }
};

// SIGTERM, SIGHUP and SIGINT while blocks are in flight: the run ends with
// 143, 129 or 255, removes its locks and keeps the progress of every block
// done, whatever --dbinterval says (the default, 10 s, here), so the next
// run sends or fetches only the block that was in flight.
TEST_F(CrashTest, SignalsEndTransfersAndKeepTheirProgress) {
  const std::string f = MakeRandomFile("up/f.bin", 4 * kBlk, 31);
  const std::string src = MakeRandomFile("src/d", 4 * kBlk, 32);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}, {SIGINT, 255}};
  // Ends a run of `args` with the case's signal once 3 blocks are done
  // (`hold` keeps the last block in flight), checks how it ended, and
  // returns a plain rerun.
  auto signal_then_rerun = [&](const Case& c, const std::vector<std::string>& args,
                               const std::function<void()>& hold) {
    emulator().faults().Clear();
    emulator().requests().Clear();
    hold();
    RunOptions o;
    o.interrupt_signal = c.signal;
    o.interrupt_on_output = SeqLines(3);
    RunResult r = Run(args, o);
    EXPECT_TRUE(r.interrupted) << r.Describe();
    EXPECT_EQ(r.exit_code, c.status) << r.Describe();
    EXPECT_TRUE(LockFiles().empty());
    emulator().faults().Clear();
    emulator().requests().Clear();
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    return r;
  };
  for (const Case& c : cases) {
    const std::string sig = std::to_string(c.signal);
    {
      SCOPED_TRACE("upload, signal " + sig);
      const std::string archive = "a" + sig;
      RunResult r = signal_then_rerun(
          c, {"MputArchive", "--vault", "v", "--file", f, "--archive", archive, "--threads", "4"},
          [&] { Hold(Kind::kPart, 3); });
      EXPECT_EQ(PartsSent(), std::vector<int64_t>{3}) << r.Describe();
      EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 0);
      const std::string id = emulator().requests().OfKind(Kind::kPart).at(0).Query("uploadId");
      EXPECT_TRUE(Contains(r.Out(), "[INFO]resuming upload " + id + ": 3 of 4 blocks already stored\n"))
          << r.Describe();
      EXPECT_EQ(StoredSha256("v", archive), FileSha256(f));
    }
    {
      SCOPED_TRACE("download, signal " + sig);
      const std::string saveas = Path("d" + sig + ".out");
      RunResult r = signal_then_rerun(c,
                                      {"MDownloadArchive", "--vault", "v", "--archive", "d",
                                       "--saveas", saveas, "--threads", "4"},
                                      [&] { HoldBlock(4); });
      EXPECT_EQ(BlocksFetched(), std::vector<int64_t>{4}) << r.Describe();
      EXPECT_TRUE(Contains(r.Out(), "[INFO]resuming download: 3 of 4 blocks already saved\n"))
          << r.Describe();
      EXPECT_EQ(FileSha256(saveas), FileSha256(src));
    }
  }
}

// A lock held by a live run keeps a second run of the same directory or
// archive out at once, with the message runs have always given.
TEST_F(CrashTest, LiveLockRefusesASecondRunAtOnce) {
  const std::string tree = Path("tree");
  MakeRandomFile("tree/a", kBlk + 10);
  const std::string src = MakeRandomFile("src/d", 2 * kBlk, 5);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  const std::vector<std::string> up{"MputArchive", "--vault", "v", "--dir", tree};
  const std::vector<std::string> down{"MDownloadArchive", "--vault", "v", "--archive", "d",
                                      "--saveas", Path("d.out")};
  struct Case {
    const char* name;
    std::vector<std::string> first, second;
    Kind held;
  } cases[] = {
      {"MputArchive after MputArchive", up, up, Kind::kPart},
      {"Sync after MputArchive", up, {"Sync", "--vault", "v", "--dir", tree}, Kind::kPart},
      {"MDownloadArchive after MDownloadArchive", down, down, Kind::kBlockDownload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().faults().Clear();
    emulator().requests().Clear();
    Fault stall;
    stall.kind = c.held;
    stall.action = Fault::Action::kStall;
    stall.stall = std::chrono::milliseconds(2000);
    emulator().faults().Add(stall);
    RunResult first;
    std::thread t([&] { first = Run(c.first); });
    ASSERT_TRUE(emulator().requests().WaitUntil(
        [&](const RequestRecord& r) { return r.kind == c.held && r.fault == "stall"; }, 1,
        std::chrono::seconds(30)));
    RunResult second = Run(c.second);
    t.join();
    EXPECT_EQ(second.exit_code, 1) << second.Describe();
    EXPECT_EQ(second.Out(), kBusyDir) << second.Describe();
    EXPECT_EQ(first.exit_code, 0) << first.Describe();
  }
  EXPECT_TRUE(LockFiles().empty());
}

// A state directory that cannot be written is reported as what it is, with
// its path: not as another process holding the lock.
TEST_F(CrashTest, UnwritableStateDirectoryIsReportedAsSuch) {
  WriteFile(home() + "/.ostrel", "not a directory\n");
  const std::string f = MakeRandomFile("data/f", 1000);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", f).ok());
  const std::string want =
      "[ERROR]cannot take the lock: mkdir " + home() + "/.ostrel/lock: not a directory\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"MputArchive", "--vault", "v", "--file", f, "--archive", "a"},
           {"PutArchive", "--vault", "v", "--dir", Path("data")},
           {"Sync", "--vault", "v", "--dir", Path("data")},
           {"MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas", Path("d.out")}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Contains(r.Out(), want)) << r.Describe();
    EXPECT_FALSE(Contains(r.Out(), "another process")) << r.Describe();
  }
}

// SIGKILL (the OOM killer, a reboot) gives the tool no chance to clean up:
// the lock file stays. The next run takes it over and completes the work.
TEST_F(CrashTest, SigkillLeavesNoLockThatBlocksTheNextRun) {
  const std::string f = MakeRandomFile("up/f.bin", 3 * kBlk + 7, 11);
  const std::string syncdir = Path("syncdir");
  const std::string g = MakeRandomFile("syncdir/g.bin", 3 * kBlk + 9, 12);
  const std::string src = MakeRandomFile("src/d", 3 * kBlk + 3, 13);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  const std::string saveas = Path("d.out");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool upload;
    std::function<bool()> done;
  } cases[] = {
      {"MputArchive",
       {"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads", "2"},
       true,
       [&] { return StoredSha256("v", "a") == FileSha256(f); }},
      {"MDownloadArchive",
       {"MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas", saveas, "--threads", "2"},
       false,
       [&] { return FileSha256(saveas) == FileSha256(src); }},
      {"Sync",
       {"Sync", "--vault", "v", "--dir", syncdir, "--threads", "2"},
       true,
       [&] { return StoredSha256("v", g) == FileSha256(g); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().faults().Clear();
    emulator().requests().Clear();
    if (c.upload) {
      Hold(Kind::kPart, 2);
    } else {
      HoldBlock(3);
    }
    RunOptions o;
    o.interrupt_signal = SIGKILL;
    o.interrupt_when = AfterFinished(c.upload ? Kind::kPart : Kind::kBlockDownload, 2,
                                     c.upload ? 200 : 206);
    RunResult killed = Run(c.args, o);
    ASSERT_TRUE(killed.interrupted) << killed.Describe();
    ASSERT_EQ(killed.signal, SIGKILL) << killed.Describe();
    EXPECT_FALSE(LockFiles().empty());  // what the killed run left

    emulator().faults().Clear();
    RunResult next = Run(c.args);
    EXPECT_EQ(next.exit_code, 0) << next.Describe();
    EXPECT_TRUE(c.done());
    EXPECT_TRUE(LockFiles().empty());
  }
}

// CURRENT or MANIFEST of each of the four stores damaged between runs: the
// next run repairs the store, says so, and succeeds.
TEST_F(CrashTest, DamagedStoresAreRepairedAndTheRunGoesOn) {
  const std::string f = MakeRandomFile("up/f.bin", kBlk + 5, 21);
  const std::string syncdir = Path("syncdir");
  MakeRandomFile("syncdir/g.bin", 3000, 22);
  const std::string src = MakeRandomFile("src/d", kBlk + 1, 23);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  const std::string saveas = Path("d.out");
  const std::vector<std::string> mput{"MputArchive", "--vault", "v", "--file", f, "--archive", "a"};
  const std::vector<std::string> sync{"Sync", "--vault", "v", "--dir", syncdir};
  const std::vector<std::string> mdown{"MDownloadArchive", "--vault", "v", "--archive", "d",
                                       "--saveas", saveas};
  struct Store {
    const char* name;
    std::vector<std::string> args;
    const char* kind;  // the store's directory under ~/.ostrel
    const char* what;  // its name in the warning
  } stores[] = {
      {"MputArchive resume store", mput, "mput", "resume store"},
      {"Sync resume store", sync, "mput", "resume store"},
      {"Sync index", sync, "sync", "sync index"},
      {"MDownloadArchive resume store", mdown, "mdownload", "resume store"},
  };
  for (const Store& s : stores) {
    for (const char* file : {"CURRENT", "MANIFEST"}) {
      SCOPED_TRACE(std::string(s.name) + ", " + file);
      std::error_code ec;
      fs::remove_all(home() + "/.ostrel", ec);
      RunResult first = Run(s.args);
      ASSERT_EQ(first.exit_code, 0) << first.Describe();
      const std::vector<std::string> dirs = StoreDirs(s.kind);
      ASSERT_EQ(dirs.size(), 1u);
      std::string target = dirs[0] + "/CURRENT";
      if (std::string(file) == "MANIFEST") {
        for (const auto& e : fs::directory_iterator(dirs[0])) {
          if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) target = e.path().string();
        }
      }
      WriteFile(target, "garbage, as a crash without fsync leaves it");

      RunResult next = Run(s.args);
      EXPECT_EQ(next.exit_code, 0) << next.Describe();
      EXPECT_TRUE(Contains(next.Out(), std::string("[WARN]") + s.what + " " + dirs[0] +
                                           " was damaged ("))
          << next.Describe();
      EXPECT_TRUE(LockFiles().empty());
    }
  }
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  EXPECT_EQ(FileSha256(saveas), FileSha256(src));
}

// An outage of the service (every block answered 503) is ridden out: the
// run waits between attempts, longer and longer, instead of spending its
// attempts at once. The outage lasts 2 s; uploads have 100 attempts, so their
// tests lower the base wait; a download has 10, whose waits at a tenth of
// the default base (as a 20 s outage stands to the default waits of about
// two minutes in all) stretch over it.
TEST_F(CrashTest, OutageIsRiddenOutByMputArchive) {
  const std::string f = MakeRandomFile("up/f.bin", 2 * kBlk + 3, 41);
  Outage(Kind::kPart, std::chrono::seconds(2));
  RunOptions o;
  o.env = {"OSTREL_RETRY_BASE_MS=20"};
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a"}, o);
  ExpectRiddenOut(r, Kind::kPart, 100);
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(CrashTest, OutageIsRiddenOutBySync) {
  const std::string dir = Path("syncdir");
  const std::string f = MakeRandomFile("syncdir/f.bin", 2 * kBlk + 5, 42);
  const std::string g = MakeRandomFile("syncdir/sub/g.bin", 1000, 43);
  Outage(Kind::kPart, std::chrono::seconds(2));
  RunOptions o;
  o.env = {"OSTREL_RETRY_BASE_MS=20"};
  RunResult r = Run({"Sync", "--vault", "v", "--dir", dir}, o);
  ExpectRiddenOut(r, Kind::kPart, 100);
  EXPECT_EQ(StoredSha256("v", f), FileSha256(f));
  EXPECT_EQ(StoredSha256("v", g), FileSha256(g));
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(CrashTest, OutageIsRiddenOutByMDownloadArchive) {
  const std::string src = MakeRandomFile("src/d", 2 * kBlk + 7, 44);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  Outage(Kind::kBlockDownload, std::chrono::seconds(2));
  const std::string saveas = Path("d.out");
  RunOptions o;
  o.env = {"OSTREL_RETRY_BASE_MS=50"};
  RunResult r =
      Run({"MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas", saveas}, o);
  ExpectRiddenOut(r, Kind::kBlockDownload, 10);
  EXPECT_EQ(FileSha256(saveas), FileSha256(src));
  EXPECT_TRUE(LockFiles().empty());
}

}  // namespace
}  // namespace ostrel::e2e
