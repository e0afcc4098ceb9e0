// The chaos suite: uploads and downloads of random sizes under random fault
// sequences, with interrupts at random points followed by resumed runs. The
// built tool runs against the emulator; seeds are fixed, so a failure
// repeats, yet every scenario differs from the next.
//
// What must hold for every run:
//   - it ends by itself (no hang, no crash): exit 0 or 1; or, after a signal
//     of ours, 255 (SIGINT), 143 (SIGTERM), 129 (SIGHUP), or death by
//     SIGKILL (which no program can catch);
//   - exit 0 means the bytes are right: SHA-256 of the source equals SHA-256
//     of what arrived (the emulator's archive, or the local file);
//   - exit 1 comes with an error line;
// and for every scenario: once the faults stop, a plain run completes the
// transfer byte-exact (so no lock file, resume record or half-written file
// of an earlier run stands in its way, not even one a SIGKILL left, nor a
// state database damaged between runs) and leaves no lock file behind.
//
// Each test prints its counts; the totals of the process are printed when
// the suite ends.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;
using emu::RequestRecord;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBlk = 4194304;

// ---------------------------------------------------------------- counts

struct Counts {
  int64_t scenarios = 0;
  int64_t runs = 0;
  int64_t faults = 0;          // requests that met an injected fault
  int64_t interrupts = 0;      // signals delivered (SIGINT, SIGTERM, SIGHUP, SIGKILL)
  int64_t kills = 0;           // of those, SIGKILLs
  int64_t damages = 0;         // state databases damaged between runs
  int64_t successes = 0;       // runs that ended 0 (each one verified)
  int64_t failures = 0;        // runs that ended 1 with an error line
  int64_t bytes_verified = 0;  // bytes checked by SHA-256 after a success

  void Add(const Counts& o) {
    scenarios += o.scenarios;
    runs += o.runs;
    faults += o.faults;
    interrupts += o.interrupts;
    kills += o.kills;
    damages += o.damages;
    successes += o.successes;
    failures += o.failures;
    bytes_verified += o.bytes_verified;
  }
  std::string Line(const std::string& what) const {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "chaos %-16s scenarios=%lld runs=%lld faults=%lld interrupts=%lld kills=%lld "
                  "damaged_stores=%lld successes=%lld clean_failures=%lld bytes_verified=%lld\n",
                  what.c_str(), static_cast<long long>(scenarios), static_cast<long long>(runs),
                  static_cast<long long>(faults), static_cast<long long>(interrupts),
                  static_cast<long long>(kills), static_cast<long long>(damages),
                  static_cast<long long>(successes), static_cast<long long>(failures),
                  static_cast<long long>(bytes_verified));
    return buf;
  }
};

Counts& Totals() {
  static Counts c;
  return c;
}

class TotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override { std::fputs(Totals().Line("TOTAL").c_str(), stdout); }
};
const ::testing::Environment* const kTotals =
    ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

// ---------------------------------------------------------------- randomness

// splitmix64: the same sequence for the same seed on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : x_(seed * 0x9E3779B97F4A7C15ULL + 0x1234567ULL) {}
  uint64_t Next() {
    x_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int64_t In(int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  bool Chance(int percent) { return In(1, 100) <= percent; }
  template <class T>
  T Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(In(0, static_cast<int64_t>(v.size()) - 1))];
  }

 private:
  uint64_t x_;
};

// Sizes that matter most (empty, one byte, around a block) and random ones.
int64_t PickSize(Rng& rng, int64_t max_random) {
  switch (rng.In(0, 7)) {
    case 0:
      return rng.Pick<int64_t>({0, 1});
    case 1:
      return kBlk + rng.In(-1, 1);
    case 2:
      return 2 * kBlk + rng.In(-1, 1);
    case 3:
      return rng.In(2, 70000);
    default:
      return rng.In(1, max_random);
  }
}

// Describe() cut short: a failed run must not flood the test log.
std::string Brief(const RunResult& r) {
  std::string d = r.Describe();
  return d.size() > 6000 ? d.substr(0, 3000) + "\n...\n" + d.substr(d.size() - 3000) : d;
}

// ---------------------------------------------------------------- fixture

// What one command exposes to faults, and how it ends when faults win.
struct Exposure {
  std::vector<Kind> kinds;  // request kinds a fault may hit
  bool upload = false;      // drop/stall after_bytes count request bytes
  bool ranged = false;      // ignore_range applies
  bool etags = false;       // omit_etag applies (part, finish)
};

class ChaosTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  void TearDown() override {
    if (counts_.scenarios > 0)
      std::fputs(counts_.Line(::testing::UnitTest::GetInstance()->current_test_info()->name()).c_str(),
                 stdout);
    Totals().Add(counts_);
    E2ETest::TearDown();
  }

  // Plans 0 to 3 random faults on the command's requests.
  void PlanFaults(Rng& rng, const Exposure& ex, int64_t size) {
    const int n = static_cast<int>(rng.In(0, 3));
    for (int i = 0; i < n; ++i) {
      Fault f;
      f.kind = rng.Pick(ex.kinds);
      f.count = rng.In(1, 3);
      switch (rng.In(0, 5)) {
        case 0:
        case 1:
          f.action = Fault::Action::kStatus;
          f.status = rng.Pick<int>({503, 503, 500, 408, 404});
          break;
        case 2:
          f.action = Fault::Action::kDrop;
          f.after_bytes = rng.Chance(50) || size == 0 ? -1 : rng.In(0, std::min(size, kBlk) - 1);
          break;
        case 3:
          // Short stalls: the tool's own inactivity limits are minutes, so a
          // stall here only slows the run (or is where an interrupt lands).
          f.action = Fault::Action::kStall;
          f.stall = std::chrono::milliseconds(rng.In(100, 1200));
          f.after_bytes = rng.Chance(50) || size == 0 ? -1 : rng.In(0, std::min(size, kBlk) - 1);
          break;
        case 4:
          if (ex.etags) {
            f.kind = rng.Chance(70) ? Kind::kPart : Kind::kFinish;
            f.action = Fault::Action::kOmitEtag;
          } else if (ex.ranged) {
            f.kind = Kind::kBlockDownload;
            f.action = Fault::Action::kIgnoreRange;
          } else {
            f.action = Fault::Action::kStatus;
            f.status = 503;
          }
          break;
        default:
          f.action = Fault::Action::kDrop;
          f.after_bytes = -1;
          break;
      }
      if (f.kind == Kind::kPart && rng.Chance(50)) f.part = rng.In(0, size / kBlk);
      emulator().faults().Add(f);
    }
  }

  // A random moment for a signal, or none: after some requests of the
  // command's kinds have finished, or after some time.
  std::function<bool()> PickInterrupt(Rng& rng, const Exposure& ex, int64_t expected_requests) {
    const int64_t mode = rng.In(0, 9);
    if (mode < 4) return nullptr;
    if (mode < 8) {
      const int64_t n = rng.In(0, std::max<int64_t>(expected_requests, 1));
      std::vector<Kind> kinds = ex.kinds;
      emu::Emulator* e = &emulator();
      return [e, n, kinds] {
        return e->requests().Count([&](const RequestRecord& r) {
                 if (!r.finished) return false;
                 for (Kind k : kinds)
                   if (r.kind == k) return true;
                 return false;
               }) >= n;
      };
    }
    const auto at = Clock::now() + std::chrono::milliseconds(rng.In(20, 1500));
    return [at] { return Clock::now() >= at; };
  }

  // The signal that ends a run, in turn: Ctrl-C, a service manager's
  // SIGTERM, a lost session's SIGHUP and the OOM killer's SIGKILL.
  static int SignalOfRound(int64_t n) {
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGKILL};
    return kSignals[n % 4];
  }

  // The exit status of a transfer command that a signal ended.
  static int SignalStatus(int sig) { return sig == SIGINT ? 255 : 128 + sig; }

  // What a full disk or a crash without fsync may leave: CURRENT or a
  // MANIFEST of every state database garbled or gone.
  void DamageStores(Rng& rng) {
    const fs::path root = home() + "/.ostrel";
    if (!fs::exists(root)) return;
    std::vector<fs::path> victims;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string n = e.path().filename().string();
      if (e.is_regular_file() && (n == "CURRENT" || n.rfind("MANIFEST-", 0) == 0)) {
        victims.push_back(e.path());
      }
    }
    for (const fs::path& p : victims) {
      if (!rng.Chance(50)) continue;
      ++counts_.damages;
      if (rng.Chance(50)) {
        fs::remove(p);
      } else {
        WriteFile(p.string(), "garbled");
      }
    }
  }

  // Runs once and checks what must hold for every run. Returns true when the
  // run succeeded (and `verify` found the bytes right).
  bool RunOnce(const std::vector<std::string>& args, const std::function<bool()>& interrupt,
               int signal, const std::function<void(bool* exact, int64_t* bytes)>& verify,
               const std::string& what) {
    emulator().requests().Clear();
    RunOptions opts;
    opts.interrupt_when = interrupt;
    opts.interrupt_signal = signal;
    opts.timeout = std::chrono::seconds(90);
    RunResult r = Run(args, opts);
    last_ = r;
    ++counts_.runs;
    counts_.faults += emulator().requests().Count(
        [](const RequestRecord& rec) { return !rec.fault.empty(); });
    if (r.interrupted) ++counts_.interrupts;
    if (r.interrupted && signal == SIGKILL) ++counts_.kills;

    EXPECT_FALSE(r.timed_out) << what << ": hung\n" << Brief(r);
    // SIGKILL, or any signal for a command without a handler of its own
    // (DownloadArchive), ends the process by the signal itself.
    if (r.interrupted && r.signal == signal) return false;
    EXPECT_EQ(r.signal, 0) << what << ": crashed\n" << Brief(r);
    if (r.exit_code == 0) {
      bool exact = false;
      int64_t bytes = 0;
      verify(&exact, &bytes);
      EXPECT_TRUE(exact) << what << ": SUCCESS WITH WRONG DATA\n" << Brief(r);
      if (exact) {
        ++counts_.successes;
        counts_.bytes_verified += bytes;
      }
      return exact;
    }
    if (r.interrupted && r.exit_code == SignalStatus(signal)) return false;
    EXPECT_NE(r.exit_code, SignalStatus(signal)) << what << ": a signal's status without it\n"
                                                 << Brief(r);
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << Brief(r);
    EXPECT_NE(r.Out().find("[ERROR]"), std::string::npos)
        << what << ": failed without an error line\n" << Brief(r);
    ++counts_.failures;
    return false;
  }

  // One scenario: up to two runs under faults (each perhaps interrupted), the
  // second resuming the first, then plain runs until one succeeds (at most
  // two: a plain run must complete what faults left).
  void Scenario(Rng& rng, const Exposure& ex, int64_t size, int64_t expected_requests,
                const std::function<std::vector<std::string>(Rng&)>& args,
                const std::function<void(bool*, int64_t*)>& verify, const std::string& what) {
    const int64_t round = counts_.scenarios++;
    // Every third scenario damages the state databases before each rerun
    // (a transfer already complete is run again over them).
    const bool damaging = round % 3 == 2;
    bool done = false;
    for (int run = 0; run < 2 && !done; ++run) {
      emulator().faults().Clear();
      PlanFaults(rng, ex, size);
      if (run > 0 && damaging) DamageStores(rng);
      std::function<bool()> interrupt = PickInterrupt(rng, ex, expected_requests);
      done = RunOnce(args(rng), interrupt, SignalOfRound(round + run), verify,
                     what + " run " + std::to_string(run + 1));
      if (::testing::Test::HasFatalFailure()) return;
    }
    emulator().faults().Clear();
    if (!done && damaging) DamageStores(rng);
    if (!done) {
      done = RunOnce(args(rng), nullptr, SIGINT, verify, what + " plain run");
    } else if (damaging) {
      DamageStores(rng);
      done = RunOnce(args(rng), nullptr, SIGINT, verify, what + " rerun over damaged stores");
    }
    EXPECT_TRUE(done) << what << ": a run without faults did not complete the transfer\n"
                      << Brief(last_);
    EXPECT_EQ(LockFiles().size(), 0u) << what << ": lock file left behind";
  }

  // Stores a random archive in the emulator; returns its local source path.
  std::string StoreSource(const std::string& name, int64_t size, uint64_t seed) {
    const std::string src = MakeRandomFile("src/" + name, size, seed);
    EXPECT_TRUE(emulator().StoreArchive("v", name, src).ok());
    return src;
  }

  std::function<void(bool*, int64_t*)> StoredEquals(const std::string& archive,
                                                    const std::string& file, int64_t size) {
    return [this, archive, file, size](bool* exact, int64_t* bytes) {
      *exact = StoredSha256("v", archive) == FileSha256(file);
      *bytes = size;
    };
  }
  std::function<void(bool*, int64_t*)> LocalEquals(const std::string& local,
                                                   const std::string& src, int64_t size) {
    return [local, src, size](bool* exact, int64_t* bytes) {
      *exact = FileSha256(local) == FileSha256(src);
      *bytes = size;
    };
  }

  Counts counts_;
  RunResult last_;  // the latest run, for a failure message
};

std::string Str(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------- uploads

TEST_F(ChaosTest, PutArchive) {
  const Exposure ex{{Kind::kSinglePut}, true, false, false};
  for (int s = 0; s < 24; ++s) {
    Rng rng(1000 + s);
    const int64_t size = PickSize(rng, 3 * kBlk);
    const std::string name = "put" + Str(s);
    const std::string f = MakeRandomFile("up/" + name, size, 50 + s);
    Scenario(
        rng, ex, size, 1,
        [&](Rng&) {
          return std::vector<std::string>{"PutArchive", "--vault", "v", "--file", f, "--archive",
                                          name};
        },
        StoredEquals(name, f, size), name + " (" + Str(size) + " bytes)");
    if (HasFatalFailure()) return;
  }
}

TEST_F(ChaosTest, MputArchive) {
  const Exposure ex{{Kind::kInit, Kind::kPart, Kind::kPart, Kind::kFinish}, true, false, true};
  for (int s = 0; s < 30; ++s) {
    Rng rng(2000 + s);
    const int64_t size = PickSize(rng, 4 * kBlk);
    const std::string name = "mput" + Str(s);
    // Each file in a directory of its own: the directory lock is per task.
    const std::string f = MakeRandomFile("up/" + name + "/" + name + ".bin", size, 80 + s);
    Scenario(
        rng, ex, size, size / kBlk + 3,
        [&](Rng& r) {
          return std::vector<std::string>{"MputArchive", "--vault", "v", "--file", f, "--archive",
                                          name, "--threads", Str(r.In(1, 4)), "--dbinterval",
                                          r.Pick<std::string>({"-1", "0", "10"})};
        },
        StoredEquals(name, f, size), name + " (" + Str(size) + " bytes)");
    if (HasFatalFailure()) return;
  }
}

TEST_F(ChaosTest, Sync) {
  const Exposure ex{{Kind::kInit, Kind::kPart, Kind::kPart, Kind::kFinish}, true, false, true};
  for (int s = 0; s < 14; ++s) {
    Rng rng(3000 + s);
    const std::string dir = Path("sync" + Str(s));
    std::vector<std::string> files;
    int64_t total = 0, requests = 0;
    const int64_t n = rng.In(1, 4);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t size = PickSize(rng, 2 * kBlk);
      files.push_back(MakeRandomFile(dir + "/d" + Str(i % 2) + "/f" + Str(i), size, 300 + s * 10 + i));
      total += size;
      requests += size / kBlk + 3;
    }
    auto verify = [this, files, total](bool* exact, int64_t* bytes) {
      *exact = true;
      for (const std::string& f : files) *exact = *exact && StoredSha256("v", f) == FileSha256(f);
      *bytes = total;
    };
    Scenario(
        rng, ex, total / n, requests,
        [&](Rng& r) {
          return std::vector<std::string>{"Sync", "--vault", "v", "--dir", dir, "--threads",
                                          Str(r.In(1, 3))};
        },
        verify, "sync" + Str(s) + " (" + Str(n) + " files, " + Str(total) + " bytes)");
    if (HasFatalFailure()) return;
  }
}

// The case behind the stale-record fault the suite found: an interrupt while
// the finish request is with the service. The service completes the upload,
// the tool never learns it, and the resume record names an upload that no
// longer exists. The next run must not fail on it (404) for ever.
TEST_F(ChaosTest, RecordOfAnUploadFinishedUnseenDoesNotBlockTheNextRun) {
  const std::string f = MakeRandomFile("up/stale/f.bin", kBlk + 5000, 77);
  Fault stall;
  stall.kind = Kind::kFinish;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(1500);
  emulator().faults().Add(stall);
  RunOptions o;
  o.interrupt_when = [this] {
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kFinish))
      if (r.fault == "stall") return true;
    return false;
  };
  const std::vector<std::string> args{"MputArchive", "--vault",      "v",  "--file", f,
                                      "--archive",   "a",            "--dbinterval", "-1"};
  RunResult first = Run(args, o);
  ASSERT_TRUE(first.interrupted);
  ASSERT_EQ(first.exit_code, 255) << Brief(first);
  // The service finishes what it was given.
  ASSERT_TRUE(emulator().requests().WaitUntil(
      [](const RequestRecord& r) { return r.kind == Kind::kFinish && r.finished; }, 1,
      std::chrono::seconds(10)));
  ASSERT_EQ(StoredSha256("v", "a"), FileSha256(f));
  ASSERT_TRUE(emulator().OpenUploads().empty());

  RunResult second = Run(args);
  EXPECT_EQ(second.exit_code, 0) << Brief(second);
  EXPECT_NE(second.Out().find("is unknown to the service: its record is dropped and a new upload starts"),
            std::string::npos)
      << Brief(second);
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  // And nothing is left to trip over: a third run is a plain new upload.
  RunResult third = Run(args);
  EXPECT_EQ(third.exit_code, 0) << Brief(third);
  EXPECT_EQ(third.Out().find("unknown to the service"), std::string::npos) << Brief(third);
  EXPECT_EQ(LockFiles().size(), 0u);
}

// ---------------------------------------------------------------- downloads

TEST_F(ChaosTest, MDownloadArchive) {
  const Exposure ex{{Kind::kProbe, Kind::kBlockDownload, Kind::kBlockDownload}, false, true, false};
  for (int s = 0; s < 30; ++s) {
    Rng rng(4000 + s);
    const int64_t size = PickSize(rng, 4 * kBlk);
    const std::string name = "md" + Str(s);
    const std::string src = StoreSource(name, size, 120 + s);
    const std::string saveas = Path("down/" + name);
    fs::create_directories(Path("down"));
    // Sometimes an older, longer file sits where the archive goes.
    if (rng.Chance(30)) MakeRandomFile("down/" + name, size + rng.In(1, kBlk), 999);
    Scenario(
        rng, ex, size, size / kBlk + 2,
        [&](Rng& r) {
          return std::vector<std::string>{"MDownloadArchive", "--vault", "v", "--archive", name,
                                          "--saveas", saveas, "--threads", Str(r.In(1, 4)),
                                          "--dbinterval", r.Pick<std::string>({"-1", "0", "10"})};
        },
        LocalEquals(saveas, src, size), name + " (" + Str(size) + " bytes)");
    if (HasFatalFailure()) return;
  }
}

TEST_F(ChaosTest, DownloadArchive) {
  const Exposure ex{{Kind::kDownload}, false, false, false};
  for (int s = 0; s < 24; ++s) {
    Rng rng(5000 + s);
    const int64_t size = PickSize(rng, 3 * kBlk);
    const std::string name = "dl" + Str(s);
    const std::string src = StoreSource(name, size, 160 + s);
    const std::string saveas = Path("down/" + name);
    fs::create_directories(Path("down"));
    if (rng.Chance(30)) MakeRandomFile("down/" + name, size + rng.In(1, 1 << 20), 998);
    Scenario(
        rng, ex, size, 1,
        [&](Rng&) {
          return std::vector<std::string>{"DownloadArchive", "--vault", "v", "--archive", name,
                                          "--saveas", saveas, "--progressbar=false"};
        },
        LocalEquals(saveas, src, size), name + " (" + Str(size) + " bytes)");
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ostrel::e2e
