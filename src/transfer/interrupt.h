// InterruptWatcher: what a transfer command does when the user interrupts it
// (SIGINT). While a watcher lives, SIGINT no longer kills the process at once;
// instead the watcher's own thread runs the command's release action (remove
// the lock files this run holds) and ends the process with status 255 without
// flushing or waiting for anything else: uploads in flight are abandoned and
// the resume records already written let the next run continue.
//
// Destroying the watcher (the command returned normally) stops the thread
// without running the action and restores the previous SIGINT disposition.
//
// Only one watcher may live at a time (a process runs one command). The
// release action runs on the watcher's thread, concurrently with the
// command's threads, so it must only touch thread-safe state (lock sets).
#pragma once

#include <functional>
#include <thread>

namespace ostrel {

class InterruptWatcher {
 public:
  explicit InterruptWatcher(std::function<void()> release);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Status the process ends with after an interrupt.
  static constexpr int kExitStatus = 255;

 private:
  void Watch();
  std::function<void()> release_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace ostrel
