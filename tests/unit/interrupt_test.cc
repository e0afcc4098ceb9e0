// The interrupt watcher in a child process: which signals it turns into an
// orderly end, the exit status of each, and that a wait between attempts
// gives way to a signal at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "transfer/interrupt.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;

// Forks a child that starts a watcher whose release action writes "r" to a
// pipe, then runs `body` (whose writes go to the same pipe), then writes
// "e" and exits 0. The parent sends `sig` once the child said "w" (ready),
// and returns the child's wait status; *out gets what the child wrote.
template <typename Body>
int RunChild(int sig, Body body, std::string* out) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const int fd = p[1];
    {
      InterruptWatcher w([fd] {
        (void)!::write(fd, "r", 1);
        std::this_thread::sleep_for(200ms);  // a slow release (draining a store)
      });
      (void)!::write(fd, "w", 1);
      body(fd);
    }
    (void)!::write(fd, "e", 1);
    ::_exit(0);
  }
  ::close(p[1]);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  EXPECT_EQ(c, 'w');
  out->clear();
  if (sig != 0) ::kill(pid, sig);
  while (::read(p[0], &c, 1) == 1) out->push_back(c);
  ::close(p[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST(InterruptWatcherTest, EachSignalReleasesAndEndsWithItsStatus) {
  struct Case {
    int sig;
    int status;
  } cases[] = {{SIGINT, 255}, {SIGTERM, 143}, {SIGHUP, 129}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(InterruptWatcher::ExitStatus(c.sig), c.status);
    std::string out;
    const int st = RunChild(c.sig, [](int) { std::this_thread::sleep_for(60s); }, &out);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.status);
    EXPECT_EQ(out, "r");  // released, and never got to its normal end
  }
  // Without a signal the watcher ends with the command and runs nothing.
  std::string out;
  const int st = RunChild(0, [](int) {}, &out);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(out, "e");
}

// A command that always ended by the signal itself (it keeps nothing to
// resume) still does, after its note: the shell sees the signal as before.
TEST(InterruptWatcherTest, ExitBySignalEndsByTheSignal) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      InterruptWatcher w(nullptr, "nothing kept", InterruptWatcher::Exit::kSignal);
      (void)!::write(p[1], "w", 1);
      std::this_thread::sleep_for(60s);
      ::_exit(0);
    }
    ::close(p[1]);
    char c = 0;
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A wait between attempts returns false as soon as the signal comes, while
// the release still runs, so the caller starts no new attempt.
TEST(InterruptWatcherTest, WaitGivesWayToASignal) {
  std::string out;
  const int st = RunChild(
      SIGTERM,
      [](int fd) {
        const bool slept = InterruptWatcher::SleepUnlessStopped(60s);
        (void)!::write(fd, slept ? "s" : "x", 1);
        // Later waits return at once too.
        (void)!::write(fd, InterruptWatcher::SleepUnlessStopped(60s) ? "s" : "x", 1);
        std::this_thread::sleep_for(60s);
      },
      &out);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 143);
  // Both waits gave way ("x"), while the release ran ("r", in any order
  // with them): the process ended long before a minute.
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, "rxx");
  EXPECT_TRUE(InterruptWatcher::SleepUnlessStopped(1ms));  // no signal here
}

}  // namespace
}  // namespace ostrel
