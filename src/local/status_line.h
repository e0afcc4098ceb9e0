// The live status line of a transfer run on a terminal, and the closing
// summary of a run. One line for the whole run, e.g.
//
//    42%  126.0 MiB/300.0 MiB  12.5 MiB/s  ETA 0:14  120/3000 files  2 failed
//
// (the file counts for runs of many files only). Percent and time left are
// of bytes (of files when every file is empty); the rate is a moving average
// over the last seconds (local/rate_meter.h) of the bytes that went over the
// wire. While the totals may still grow (the tree is still being counted)
// they carry a "+" and the time left shows "-".
//
// StatusLine redraws it on a thread of its own, at most once per interval
// (100 ms), through the logger, which owns the terminal and keeps its log
// lines above it (log/logext.h). Finish draws the final state and leaves it
// on the screen.
//
// Thread safety: StatusLine's thread reads the TransferProgress that the
// run's threads write (atomics); Finish must be called by the owner, once
// the run's threads have counted what they did, before the owner prints
// anything that does not go through the logger.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "local/rate_meter.h"
#include "local/transfer_progress.h"

namespace ostrel {
namespace logext {
class Logger;
}

// "0 B", "999 B", "1.0 KiB", "126.4 MiB", ... (binary units, one decimal).
std::string FormatBytes(int64_t n);
// "0:14", "12:05", "1:02:03"; "-" for a negative count (unknown).
std::string FormatDuration(int64_t seconds);

// The status line for `s` at `rate` bytes per second (negative: unknown),
// cut to `width` - 1 columns when `width` > 1, so it never wraps.
std::string StatusText(const TransferProgress::Snapshot& s, double rate, bool show_files,
                       int64_t width);

// The closing summary of a run that took `elapsed_ns`:
//   summary: 12 files sent, 1 failed, 50331648 bytes in 4.2 s, 11.4 MiB/s
std::string SummaryText(const TransferProgress::Snapshot& s, int64_t elapsed_ns);

// Whether a run draws a status line: standard output is a terminal and the
// user did not ask for --nobar.
bool WantStatusLine(bool nobar);

// Nanoseconds of the steady clock.
int64_t MonotonicNanos();

class StatusLine {
 public:
  struct Options {
    bool show_files = false;
    std::chrono::milliseconds interval{100};
    // Monotonic nanoseconds; empty: MonotonicNanos.
    std::function<int64_t()> clock;
    // Columns; empty: the width of the terminal on standard output, read at
    // every redraw so that the line follows a resize.
    std::function<int64_t()> width;
    // Where the line is drawn; nullptr: Std().
    logext::Logger* logger = nullptr;
    // false: no drawing thread; the owner calls Tick (tests).
    bool thread = true;
  };

  // Draws the first line at once. `progress` must outlive this object.
  StatusLine(const TransferProgress* progress, Options options);
  ~StatusLine();  // Finish()
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Takes a sample and redraws (the thread's step).
  void Tick();
  // Stops the thread, draws the final state and leaves it on the screen
  // followed by a line break. Idempotent.
  void Finish();

 private:
  void Loop();

  const TransferProgress* const progress_;
  Options options_;
  logext::Logger* logger_;
  RateMeter meter_;  // the drawing thread's (or, without one, the owner's)

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool finished_ = false; // owner only
  std::thread thread_;
};

}  // namespace ostrel
