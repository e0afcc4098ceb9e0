// The end-to-end test fixture: every e2e test runs the built `ostrelmgr`
// binary against a real emulator on 127.0.0.1, with a fresh HOME.
//
//   class UploadTest : public ostrel::e2e::E2ETest {};
//   TEST_F(UploadTest, SmallFile) {
//     ASSERT_TRUE(emulator().CreateVault("v").ok());
//     WriteConfig("v");                                 // workdir()/config.cfg
//     std::string f = MakeRandomFile("data/a.bin", 5 << 20);
//     RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a"});
//     EXPECT_EQ(r.exit_code, 0) << r.Describe();
//     EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
//     EXPECT_EQ(emulator().requests().CountFinished(emu::Kind::kPart), 2);
//   }
//
// Per test (SetUp): a temporary root holding the emulator's data (emu/), the
// child's HOME (home/) and its working directory (work/); the emulator
// started in-process on ephemeral ports with the default test keys. TearDown
// stops the emulator and removes the root (kept when the environment
// variable OSTREL_E2E_KEEP is set, for a look after a failure).
//
// The child is started with posix_spawn (no shell): argv is exactly what the
// test gives, the environment is only HOME, PATH, LANG=C.UTF-8 and
// OSTREL_RETRY_BASE_MS=10 (waits between attempts of a few milliseconds, so
// tests with retried faults stay short; RunOptions::env adds to this or
// replaces it), stdin is /dev/null, stdout (a pipe, or a pseudo-terminal:
// RunOptions::pty_columns) and stderr are captured whole. A run that
// outlives its
// time limit is killed and reported (timed_out).
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"

namespace ostrel::e2e {

struct RunResult {
  int exit_code = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;      // the signal that ended it; 0 when it exited
  bool timed_out = false;
  bool interrupted = false;  // interrupt_when fired and its signal was sent
  std::string out;     // standard output, as written
  std::string err;     // standard error, as written

  // Standard output with the "YYYY/MM/DD HH:MM:SS.micro " prefix of every
  // log line removed (see StripLogPrefix).
  std::string Out() const;
  // Out() split into lines (without their line breaks).
  std::vector<std::string> OutLines() const;
  // Exit status, signal, and both outputs: for failure messages.
  std::string Describe() const;
};

// Questions about a run's output, Out() (log prefixes removed): whether
// `line` is one of its lines, how many of its lines equal `line`, whether it
// holds `text` anywhere.
bool HasLine(const RunResult& r, const std::string& line);
int64_t CountLines(const RunResult& r, const std::string& line);
bool Has(const RunResult& r, const std::string& text);

struct RunOptions {
  // Called every 2 ms while the child runs; the first time it returns true
  // the child gets `interrupt_signal` (once). E.g.
  // E2ETest::AfterFinished(kPart, 3).
  std::function<bool()> interrupt_when;
  // The same, asked with the child's standard output so far: for a moment
  // the tool itself reports (e.g. a block it has marked done).
  std::function<bool(std::string_view out)> interrupt_on_output;
  int interrupt_signal = SIGINT;  // SIGTERM, SIGHUP, SIGKILL, ...
  // Extra environment of the child, "NAME=value" each; a NAME the fixture
  // sets already is replaced (e.g. "OSTREL_RETRY_BASE_MS=500", the tool's
  // own default).
  std::vector<std::string> env;
  std::chrono::milliseconds timeout{std::chrono::seconds(180)};
  // Working directory of the child; empty: workdir().
  std::string cwd;
  // > 0: standard output is a pseudo-terminal of this many columns (and 50
  // rows) instead of a pipe, with the terminal's usual settings (a "\n"
  // written arrives as "\r\n"); RunResult::out holds what the terminal
  // received. Standard error stays a pipe.
  int pty_columns = 0;
  // Non-empty: standard output is this file, opened for writing (e.g.
  // "/dev/full"); RunResult::out stays empty.
  std::string stdout_path;
  // A program (with its arguments) the tool is run through, e.g.
  // {"/usr/bin/setpriv", "--reuid=65534", ...}; empty: the tool itself.
  std::vector<std::string> wrapper;
  // Standard input read from this file instead of /dev/null.
  std::string stdin_file;
  // The program run with the arguments instead of the tool (found on PATH
  // when it holds no "/"); the tool is OSTRELMGR_BIN.
  std::string program;
};

// A lock file held as a live run of the tool holds it: created (with its
// directories), open, with an exclusive flock, until destroyed. A file that
// merely exists is no lock: the tool takes it over.
class LiveLock {
 public:
  explicit LiveLock(const std::string& path);
  ~LiveLock();
  LiveLock(const LiveLock&) = delete;
  LiveLock& operator=(const LiveLock&) = delete;

 private:
  int fd_ = -1;
};

class E2ETest : public ::testing::Test {
 public:
  // Removes the "YYYY/MM/DD HH:MM:SS.micro " prefix at the start of every
  // line that has one; other lines are left as they are.
  static std::string StripLogPrefix(std::string_view text);
  static std::string ReadFile(const std::string& path);
  // SHA-256 (64 lower-case hex digits) of a local file, of bytes. A missing
  // file gives a text starting with "error: " that never equals a digest.
  static std::string FileSha256(const std::string& path);
  static std::string Sha256(std::string_view bytes);

 protected:
  // Override to change the emulator's options before it starts (data_dir,
  // host and ports are set by the fixture; set the rest).
  virtual void ConfigureEmulator(emu::Options* options) { (void)options; }

  void SetUp() override;
  void TearDown() override;

  emu::Emulator& emulator() { return *emulator_; }
  // Stops the emulator and starts a new one on the same data and ports, as
  // a restarted service. Written configurations stay valid.
  void RestartEmulator();

  const std::string& root() const { return root_; }
  const std::string& home() const { return home_; }        // the child's HOME
  const std::string& workdir() const { return workdir_; }  // the child's working directory
  // workdir() + "/" + rel (rel as given when it is absolute).
  std::string Path(std::string_view rel) const;

  // Writes a configuration file for `vault` and returns its path (relative
  // names are under workdir()): keys, api_host, proxy_host 127.0.0.1:<port>,
  // indicated_host naming the vault; mode 0600. `extra_json`, a JSON object, adds or
  // replaces members, e.g. R"({"threads": 4, "log_level": 1})"; a member set
  // to null is removed. Several configurations serve several vaults.
  std::string WriteConfig(const std::string& vault, const std::string& file = "config.cfg",
                          const std::string& extra_json = "{}");
  // Creates `vault` in the emulator and writes config.cfg for it
  // (`extra_json` as WriteConfig's): the set-up most fixtures share. A vault
  // that cannot be made fails the test before its body runs.
  void UseVault(const std::string& vault = "v", const std::string& extra_json = "{}");
  // From now on every block request of part `first` or later stalls five
  // seconds: a file of more blocks is in flight when a run is interrupted.
  void StallPartsFrom(int64_t first);

  // Runs the built ostrelmgr with `args` (the program name is added).
  // Without "--config" in args the tool reads config.cfg of the working
  // directory.
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});

  // Creates (or replaces) a file of `size` pseudo-random bytes, the same for
  // the same `seed`, creating parent directories; returns its path.
  std::string MakeRandomFile(std::string_view rel, int64_t size, uint64_t seed = 1);
  // Creates (or replaces) a file holding `content`; returns its path.
  std::string WriteFile(std::string_view rel, std::string_view content);

  // The lock files under HOME's state directory (a run must leave none
  // behind).
  std::vector<std::string> LockFiles() const;

  // SHA-256 of what the emulator stores for an archive; "error: ..." when
  // there is no such archive.
  std::string StoredSha256(const std::string& vault, const std::string& archive) const;

  // A condition for RunOptions::interrupt_when: at least `n` requests of
  // kind `k` have finished with `status`.
  std::function<bool()> AfterFinished(emu::Kind k, int64_t n, int status = 200) const;

 private:
  void StartEmulator(int api_port, int proxy_port);

  std::string root_, home_, workdir_, data_;
  std::unique_ptr<emu::Emulator> emulator_;
};

// The golden copies of the tool's screens under tests/golden, read whole:
// "usage.txt" (the usage screen) and "help/<command>.txt" (what
// "ostrelmgr help <command>" prints).
std::string Golden(const std::string& rel);
// What a command prints as its usage ("usage: <UsageLine>\n\n<Long>\n"),
// taken from its golden help screen.
std::string UsageScreen(const std::string& command);

}  // namespace ostrel::e2e
