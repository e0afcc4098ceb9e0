// InterruptWatcher: what a transfer command does when it is told to stop:
// SIGINT (Ctrl-C), SIGTERM (systemd, `timeout`, a container stop) or SIGHUP
// (a terminal or SSH session that went away). While a watcher lives these
// signals no longer kill the process at once; one handler writes the
// signal's number to a pipe, and the watcher's own thread runs the
// command's release action (save the progress made so far, remove the lock
// files this run holds) and ends the process with ExitStatus(signal)
// without flushing or waiting for anything else: transfers in flight are
// abandoned and the resume records let the next run continue.
//
// Before the exit one warning says what happened and what is left:
//   interrupted by SIGINT: <note>
// the note naming what the next run does (by default that the progress is
// kept and the same command resumes).
//
// Destroying the watcher (the command returned normally) stops the thread
// without running the action and restores the previous dispositions.
//
// Only one watcher may live at a time (a process runs one command). The
// release action runs on the watcher's thread, concurrently with the
// command's threads, so it must only touch thread-safe state (lock sets,
// record stores).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace ostrel {

class InterruptWatcher {
 public:
  // How the process ends after the release: with ExitStatus(signal), or by
  // the signal itself (its default action, as a command without a watcher
  // ends).
  enum class Exit { kStatus, kSignal };

  static constexpr const char* kResumeNote =
      "the progress is kept; run the same command again to resume";

  explicit InterruptWatcher(std::function<void()> release, std::string note = kResumeNote,
                            Exit exit = Exit::kStatus);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Status the process ends with after `signal`: 255 for SIGINT (as it
  // always was), 128 + the signal's number for the others (143 for
  // SIGTERM, 129 for SIGHUP), as a shell reports a process it ended.
  static int ExitStatus(int signal);

  // Waits `d`, unless a signal stops the run first (or already has): false
  // then, at once, and the caller starts no further work (the process is
  // about to end). A wait between attempts of a transfer uses this, so no
  // signal ever waits for a sleep.
  static bool SleepUnlessStopped(std::chrono::milliseconds d);

  // While a LastWord lives, an interrupt runs its action after the release
  // and before the process ends, on the watcher's thread (a --json run
  // writes its closing line). One at a time; destroying it waits for an
  // action that is running.
  class LastWord {
   public:
    explicit LastWord(std::function<void()> action);
    ~LastWord();
    LastWord(const LastWord&) = delete;
    LastWord& operator=(const LastWord&) = delete;

   private:
    std::function<void()> action_;
  };

 private:
  void Watch();
  std::function<void()> release_;
  const std::string note_;
  const Exit exit_;
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace ostrel
