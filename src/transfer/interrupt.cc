#include "transfer/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

#include "base/writer.h"
#include "local/run_record.h"
#include "log/logext.h"

namespace ostrel {

namespace {

// The signals that end a transfer command through its watcher.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// The write end of the live watcher's pipe, for the signal handler: a handler
// can only reach the watcher through a global, and can only do
// async-signal-safe work (one write).
std::atomic<int> g_notify_fd{-1};
struct sigaction g_previous[kSignalCount];

// What the pipe carries besides signal numbers (which are all above 0).
constexpr unsigned char kStop = 0;

// Set by the watcher when a signal stops the run; wakes the waits of
// SleepUnlessStopped. Never cleared: the process ends soon after.
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
bool g_stopped = false;  // guarded by g_stop_mu

// The live LastWord's action, or null.
std::mutex g_last_mu;
const std::function<void()>* g_last = nullptr;  // guarded by g_last_mu

void OnSignal(int sig) {
  const int saved = errno;
  const int fd = g_notify_fd.load();
  if (fd >= 0) {
    const unsigned char c = static_cast<unsigned char>(sig);
    (void)!write(fd, &c, 1);
  }
  errno = saved;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

}  // namespace

InterruptWatcher::LastWord::LastWord(std::function<void()> action) : action_(std::move(action)) {
  std::lock_guard<std::mutex> l(g_last_mu);
  g_last = &action_;
}

InterruptWatcher::LastWord::~LastWord() {
  std::lock_guard<std::mutex> l(g_last_mu);
  if (g_last == &action_) g_last = nullptr;
}

int InterruptWatcher::ExitStatus(int signal) { return signal == SIGINT ? 255 : 128 + signal; }

bool InterruptWatcher::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(g_stop_mu);
  return !g_stop_cv.wait_for(l, d, [] { return g_stopped; });
}

InterruptWatcher::InterruptWatcher(std::function<void()> release, std::string note, Exit exit)
    : release_(std::move(release)), note_(std::move(note)), exit_(exit) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;  // without a pipe the default dispositions stay: the signals still end the run
  }
  g_notify_fd.store(pipe_[1]);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  // The watcher's thread never takes the signals itself (it starts with them
  // blocked): the handler runs on one of the command's other threads and
  // only writes to the pipe. Under ThreadSanitizer a signal that lands on a
  // thread waiting in read is held until the read returns, which here is
  // never.
  sigset_t ours, before;
  sigemptyset(&ours);
  for (int sig : kSignals) sigaddset(&ours, sig);
  pthread_sigmask(SIG_BLOCK, &ours, &before);
  thread_ = std::thread([this] { Watch(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

InterruptWatcher::~InterruptWatcher() {
  if (pipe_[1] < 0) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  g_notify_fd.store(-1);
  const unsigned char c = kStop;
  while (write(pipe_[1], &c, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void InterruptWatcher::Watch() {
  for (;;) {
    unsigned char c = kStop;
    const ssize_t n = read(pipe_[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == kStop) return;
    {
      std::lock_guard<std::mutex> l(g_stop_mu);
      g_stopped = true;
    }
    g_stop_cv.notify_all();
    // A second signal while the release runs only adds a byte to the pipe:
    // the first one decides the status.
    if (release_) release_();
    {
      // Held to the exit: a LastWord ending on the command's thread waits.
      g_last_mu.lock();
      if (g_last != nullptr && *g_last) (*g_last)();
    }
    // To the terminal when its threshold lets warnings through, and to the
    // log file, which has its own.
    LOG_WARNF("interrupted by %s: %s", SignalName(c), note_);
    if (logext::Std().OutputLevel() > logext::LevelWarn) {
      // Under -q (or a threshold above warnings) the person who pressed
      // Ctrl-C still learns what was kept: on standard error, which -q
      // leaves for such notes.
      logext::Logger err(std::make_shared<FdWriter>(2), "", logext::FlagStd);
      err.SetOutputLevel(logext::LevelWarn);
      err.Warnf(logext::Caller{}, "interrupted by %s: %s", SignalName(c), note_);
    }
    // A status line on the terminal stays as it was, and the shell's prompt
    // starts on a line of its own. Ended after the release (saving progress
    // takes a moment, while the transfers still log), so it stays the last
    // line.
    logext::Std().EndStatusLine(/*keep=*/true, /*for_good=*/true);
    // The run record says the run did not succeed: monitoring sees the
    // interrupt as it sees a failure.
    if (RunRecord* record = RunRecord::Active()) (void)record->Finish(/*success=*/false);
    std::fflush(stdout);
    if (exit_ == Exit::kSignal) {
      signal(c, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, c);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(c);
    }
    _exit(ExitStatus(c));
  }
}

}  // namespace ostrel
