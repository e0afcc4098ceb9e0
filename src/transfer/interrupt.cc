#include "transfer/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "log/logext.h"

namespace ostrel {

namespace {

// The write end of the live watcher's pipe, for the signal handler: a handler
// can only reach the watcher through a global, and can only do
// async-signal-safe work (one write).
std::atomic<int> g_notify_fd{-1};
struct sigaction g_previous;

constexpr char kInterrupt = 'i';
constexpr char kStop = 's';

void OnInterrupt(int) {
  const int saved = errno;
  const int fd = g_notify_fd.load();
  if (fd >= 0) {
    const char c = kInterrupt;
    (void)!write(fd, &c, 1);
  }
  errno = saved;
}

}  // namespace

InterruptWatcher::InterruptWatcher(std::function<void()> release) : release_(std::move(release)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    pipe_[0] = pipe_[1] = -1;
    return;  // without a pipe the default disposition stays: SIGINT still ends the run
  }
  g_notify_fd.store(pipe_[1]);
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &g_previous);
  thread_ = std::thread([this] { Watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (pipe_[1] < 0) return;
  sigaction(SIGINT, &g_previous, nullptr);
  g_notify_fd.store(-1);
  const char c = kStop;
  while (write(pipe_[1], &c, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void InterruptWatcher::Watch() {
  for (;;) {
    char c = 0;
    const ssize_t n = read(pipe_[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1 || c == kStop) return;
    // A status line on the terminal stays as it was, and the shell's prompt
    // starts on a line of its own.
    logext::Std().EndStatusLine(/*keep=*/true, /*for_good=*/true);
    if (release_) release_();
    std::fflush(stdout);
    _exit(kExitStatus);
  }
}

}  // namespace ostrel
