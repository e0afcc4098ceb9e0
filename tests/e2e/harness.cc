/*
 * Runs a command-line binary as a child process against an emulator living in the test process,
 * and gathers its exit state and output for assertions. SetUp makes a fresh root directory and
 * starts the emulator; files and configurations written through the helpers go below that root
 * unless given an absolute path. Run spawns the child there with a small environment, and the loop
 * that collects its output also polls the interrupt conditions, so a test can signal it at a
 * chosen moment. The emulator must be running before any helper reaches through emulator_, and a
 * restart replaces that object.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emulator/archive_hash.h"

#ifndef OSTRELMGR_BIN
#error "OSTRELMGR_BIN must name the built ostrelmgr binary"
#endif

namespace ostrel::e2e {
namespace fs = std::filesystem;

namespace {

bool IsDigits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "YYYY/MM/DD HH:MM:SS.uuuuuu " at the start of `line`.
bool HasLogPrefix(std::string_view line) {
  // The length test comes first, so the fixed indexes up to 26 are in range. Only the shape is
  // checked, not the values: "9999/99/99 99:99:99.999999 " passes too.
  return line.size() >= 27 && IsDigits(line, 0, 4) && line[4] == '/' && IsDigits(line, 5, 2) &&
         line[7] == '/' && IsDigits(line, 8, 2) && line[10] == ' ' && IsDigits(line, 11, 2) &&
         line[13] == ':' && IsDigits(line, 14, 2) && line[16] == ':' && IsDigits(line, 17, 2) &&
         line[19] == '.' && IsDigits(line, 20, 6) && line[26] == ' ';
}

}  // namespace

// ---------------------------------------------------------------- LiveLock

LiveLock::LiveLock(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  // Close-on-exec keeps the descriptor out of spawned children; a copy there would hold the flock
  // after this object is destroyed.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // ASSERT_ macros cannot be used in a constructor, so a failed open is only recorded; fd_ stays
  // negative, which skips the flock here and the close in the destructor.
  EXPECT_GE(fd_, 0) << "open " << path << ": " << std::strerror(errno);
  if (fd_ >= 0) {
    // Non-blocking, so a lock already held elsewhere fails the test at once instead of hanging it.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << "flock " << path;
  }
}

LiveLock::~LiveLock() {
  // Closing the descriptor releases the lock; the file itself stays on disk.
  if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- RunResult

std::string RunResult::Out() const { return E2ETest::StripLogPrefix(out); }

std::vector<std::string> RunResult::OutLines() const {
  std::vector<std::string> lines;
  std::istringstream in(Out());
  // A final line break adds no empty entry: "a\n\nb\n" gives "a", "" and "b". The "\r" a
  // pseudo-terminal adds stays at the end of each line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const RunResult& r, const std::string& line) {
  const std::vector<std::string> lines = r.OutLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

int64_t CountLines(const RunResult& r, const std::string& line) {
  const std::vector<std::string> lines = r.OutLines();
  return std::count(lines.begin(), lines.end(), line);
}

bool Has(const RunResult& r, const std::string& text) {
  // Searches the unsplit text, so `text` may be part of a line or span a line break, unlike
  // HasLine, which wants a whole line.
  return r.Out().find(text) != std::string::npos;
}

std::string RunResult::Describe() const {
  std::ostringstream s;
  // A run killed at its time limit shows both facts: "timed out; ended by signal 9".
  if (timed_out) s << "timed out; ";
  if (signal != 0) {
    s << "ended by signal " << signal;
  } else {
    s << "exit status " << exit_code;
  }
  s << "\n--- stdout ---\n" << out << "--- stderr ---\n" << err << "---";
  return s.str();
}

// ---------------------------------------------------------------- fixture

void E2ETest::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostrel-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, hence the writable buffer. root_ is assigned only after it
  // succeeds; an empty root_ tells TearDown there is nothing to remove.
  ASSERT_NE(::mkdtemp(templ.data()), nullptr) << "mkdtemp: " << std::strerror(errno);
  root_ = templ;
  home_ = root_ + "/home";
  workdir_ = root_ + "/work";
  data_ = root_ + "/emu";
  fs::create_directories(home_);
  fs::create_directories(workdir_);
  StartEmulator(0, 0);
}

void E2ETest::TearDown() {
  // The emulator goes first, since its data directory lies under the root removed below.
  emulator_.reset();
  if (root_.empty()) return;
  if (std::getenv("OSTREL_E2E_KEEP") != nullptr) {
    std::fprintf(stderr, "e2e: kept %s\n", root_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void E2ETest::StartEmulator(int api_port, int proxy_port) {
  emu::Options o;
  // The hook runs before the assignments below, so a test cannot override the data directory, host
  // or ports through it.
  ConfigureEmulator(&o);
  o.data_dir = data_;
  o.host = "127.0.0.1";
  o.api_port = api_port;
  o.proxy_port = proxy_port;
  emulator_ = std::make_unique<emu::Emulator>(o);
  Status st = emulator_->Start();
  ASSERT_TRUE(st.ok()) << "emulator: " << st.message();
}

void E2ETest::RestartEmulator() {
  // The ports must be read before the object is destroyed; passing them on keeps the addresses in
  // written configurations valid.
  const int api = emulator_->api_port(), proxy = emulator_->proxy_port();
  emulator_->Stop();
  emulator_.reset();
  StartEmulator(api, proxy);
}

std::string E2ETest::Path(std::string_view rel) const {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  return workdir_ + "/" + std::string(rel);
}

std::string E2ETest::WriteConfig(const std::string& vault, const std::string& file,
                                 const std::string& extra_json) {
  auto config = nlohmann::ordered_json::parse(emulator_->ConfigText(vault));
  auto extra = nlohmann::ordered_json::parse(extra_json);
  // The merge is one level deep: {"threads": 4, "api_host": null} sets threads and drops api_host,
  // while a nested object replaces the old one whole.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it.value().is_null()) {
      config.erase(it.key());
    } else {
      config[it.key()] = it.value();
    }
  }
  // The private key is the user's alone: a readable file gets a warning.
  const std::string path = WriteFile(file, config.dump(2) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return path;
}

void E2ETest::UseVault(const std::string& vault, const std::string& extra_json) {
  ASSERT_TRUE(emulator_->CreateVault(vault).ok()) << vault;
  WriteConfig(vault, "config.cfg", extra_json);
}

void E2ETest::StallPartsFrom(int64_t first) {
  emu::Fault stall;
  stall.kind = emu::Kind::kPart;
  stall.action = emu::Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(5000);
  stall.count = -1;
  // `first` is captured by value because the emulator calls this after the method has returned.
  stall.match = [first](const emu::RequestRecord& rec) { return rec.part >= first; };
  emulator_->faults().Add(stall);
}

RunResult E2ETest::Run(const std::vector<std::string>& args, const RunOptions& options) {
  RunResult r;
  // With wrapper {"/usr/bin/setpriv", "--reuid=65534"} and args {"Sync"}, argv is setpriv, its
  // option, the tool, Sync; argv[0] is then the wrapper.
  std::vector<std::string> argv_s = options.wrapper;
  argv_s.push_back(options.program.empty() ? OSTRELMGR_BIN : options.program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  const char* path_env = std::getenv("PATH");
  std::vector<std::string> env_s{"HOME=" + home_,
                                 std::string("PATH=") + (path_env ? path_env : "/usr/bin:/bin"),
                                 "LANG=C.UTF-8", "OSTREL_RETRY_BASE_MS=10"};
  for (const std::string& e : options.env) {
    // The name keeps its "=", so "PATH=/x" replaces the PATH entry but would not touch one called
    // PATHS. Each entry must therefore contain "=".
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env_s, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
    env_s.push_back(e);
  }
  // These arrays point into argv_s and env_s, which must not change from here until the spawn.
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  if (options.pty_columns > 0) {
    // [0] the terminal's master side (read here), [1] the child's stdout.
    struct winsize ws = {};
    ws.ws_col = static_cast<unsigned short>(options.pty_columns);
    ws.ws_row = 50;
    if (::openpty(&out_pipe[0], &out_pipe[1], nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return r;
    }
    ::fcntl(out_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return r;
  }
  const std::string cwd = options.cwd.empty() ? workdir_ : options.cwd;

  posix_spawn_file_actions_t fa;
  // The child performs these actions in the order added. Descriptors 0 to 2 must be in place
  // before everything from 3 up is closed, and since the directory change comes last, relative
  // stdin_file and stdout_path resolve against this process's directory.
  posix_spawn_file_actions_init(&fa);
  const std::string in_path = options.stdin_file.empty() ? "/dev/null" : options.stdin_file;
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  if (options.stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  } else {
    // Without O_CREAT the file must already exist. Nothing in the child then keeps the pipe's
    // write end, so r.out ends empty.
    posix_spawn_file_actions_addopen(&fa, 1, options.stdout_path.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The emulator's sockets live in this process: a child holding copies
  // would keep connections the emulator closed open for its peer.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec. Resetting both lets interrupt_signal act on the
  // child even when the test runner itself ignores it, as under nohup.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  // Only a run with `program` set searches PATH; otherwise argv[0], the tool or its wrapper, must
  // be a usable path.
  int rc = options.program.empty()
               ? ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data())
               : ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  // This process's copies of the write ends are closed below, before any reading: with one still
  // open, the pipe would never report end of output.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  // Both streams are drained together, so a child filling one pipe cannot block while the other is
  // awaited. The loop ends at end of output on both, not at the child's exit, so output left in
  // the pipes is still read.
  while (open_fds > 0) {
    // The 2 ms limit keeps the conditions and the deadline checked while the child is silent. poll
    // skips an entry whose fd is -1.
    int n = ::poll(fds, 2, 2);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A terminal's master side reads EIO once the child's side is
        // closed: its end of output.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
    // Asked after the reads, so interrupt_on_output sees this pass's bytes, log prefixes included.
    // The child is not reaped until the loop is over, so pid still names it.
    if (!r.interrupted && ((options.interrupt_when && options.interrupt_when()) ||
                           (options.interrupt_on_output && options.interrupt_on_output(r.out)))) {
      ::kill(pid, options.interrupt_signal);
      r.interrupted = true;
    }
    if (!r.timed_out && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      r.timed_out = true;
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exactly one field is set: exit status 1 gives exit_code 1 and signal 0, an end by SIGINT gives
  // exit_code -1 and signal 2.
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

// ---------------------------------------------------------------- files

std::string E2ETest::MakeRandomFile(std::string_view rel, int64_t size, uint64_t seed) {
  const std::string p = Path(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // splitmix64: fast, and the same bytes for the same seed everywhere.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  std::string chunk;
  chunk.reserve(1 << 20);
  for (int64_t left = size; left > 0;) {
    chunk.clear();
    // Whole 8-byte words are generated and the surplus cut on writing: size 10 makes 16 bytes and
    // writes 10. A longer file of the same seed begins with the shorter one's bytes.
    while (chunk.size() < (1 << 20) && static_cast<int64_t>(chunk.size()) < left) {
      x += 0x9E3779B97F4A7C15ULL;
      uint64_t z = x;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
      z ^= z >> 31;
      chunk.append(reinterpret_cast<const char*>(&z), 8);
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= static_cast<int64_t>(n);
  }
  // Closing flushes the buffer, so the check below also catches a write that fails only then, such
  // as on a full disk.
  out.close();
  EXPECT_TRUE(out) << "write " << p;
  return p;
}

std::string E2ETest::WriteFile(std::string_view rel, std::string_view content) {
  const std::string p = Path(rel);
  if (fs::path(p).has_parent_path()) fs::create_directories(fs::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  EXPECT_TRUE(out) << "write " << p;
  return p;
}

std::string E2ETest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing file gives an empty string, the same as an empty file.
  s << in.rdbuf();
  return s.str();
}

std::string E2ETest::FileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string("error: open ") + path + ": " + std::strerror(errno);
  emu::Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // The message is built before the close, which may change errno.
      std::string e = std::string("error: read ") + path + ": " + std::strerror(errno);
      ::close(fd);
      return e;
    }
    if (r == 0) break;
    h.Update(buf.data(), static_cast<size_t>(r));
  }
  ::close(fd);
  return h.FinalHex();
}

std::vector<std::string> E2ETest::LockFiles() const {
  std::vector<std::string> out;
  const fs::path dir = home_ + "/.ostrel/lock";
  std::error_code ec;
  // No lock directory counts as no locks.
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

std::string E2ETest::StoredSha256(const std::string& vault, const std::string& archive) const {
  std::string hex;
  Status st = emulator_->ArchiveSha256(vault, archive, &hex);
  return st.ok() ? hex : "error: " + st.message();
}

std::string E2ETest::Sha256(std::string_view bytes) {
  emu::Sha256Hasher h;
  h.Update(bytes.data(), bytes.size());
  return h.FinalHex();
}

std::function<bool()> E2ETest::AfterFinished(emu::Kind k, int64_t n, int status) const {
  // The condition holds a plain pointer to the current emulator, so it must be made anew after
  // RestartEmulator.
  emu::Emulator* e = emulator_.get();
  return [e, k, n, status] { return e->requests().CountFinished(k, status) >= n; };
}

std::string E2ETest::StripLogPrefix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The line keeps its "\n", and a last line without one ends at the text's end, so apart from
    // the prefixes the text is copied unchanged.
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (HasLogPrefix(line)) line.remove_prefix(27);
    out.append(line);
    pos = end;
  }
  return out;
}

std::string Golden(const std::string& rel) {
  std::ifstream in(std::string(OSTREL_GOLDEN_DIR) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in.good()) << "no golden file " << rel;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string UsageScreen(const std::string& command) {
  // The help screen is "\nusage: ostrelmgr <UsageLine>\n\n<Long>\n".
  const std::string help = Golden("help/" + command + ".txt");
  const std::string head = "\nusage: ostrelmgr ";
  EXPECT_EQ(help.rfind(head, 0), 0u) << command;
  // "\nusage: ostrelmgr Sync ..." becomes "usage: Sync ...": the leading line break and the
  // program name go, the rest stays as it is.
  return "usage: " + help.substr(head.size());
}

}  // namespace ostrel::e2e
