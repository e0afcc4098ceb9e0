// RunProgress: what a transfer command keeps of its run for the person
// watching: the counts (local/transfer_progress.h), the live status line on
// a terminal (local/status_line.h) and the closing summary.
//
// For a directory run the totals come from a second, quiet walk of the tree
// on a thread of its own (CountTree): it only takes each file's status, so it
// is far ahead of the transfers at once, and the status line can show a
// percentage and a time left while the run's own walk still goes on. The
// run's own walk is left as it is (one file ahead of the transfers). The
// counting walk runs only while a status line is drawn.
//
// Thread safety: the owner (the command's thread) calls every member; the
// run's threads count through progress() and the FileProgress shares made
// on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "local/status_line.h"
#include "local/walk.h"
#include "local/transfer_progress.h"

namespace ostrel {

class RunProgress {
 public:
  // `show`: draw the status line (WantStatusLine); `files`: the run is of
  // many files, so the line shows file counts. A run of one transfer whose
  // size is known gives it as `single_size` (the totals are then final from
  // the first draw); -1: the totals come from CountTree.
  RunProgress(bool show, bool files, int64_t single_size = -1);
  ~RunProgress();  // Finish()
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  TransferProgress& progress() { return progress_; }
  bool showing() const { return line_ != nullptr; }

  // Counts the files under `dir` (the same walk as the run's, quietly) into
  // the totals; they are final when the count is done. Only while showing.
  void CountTree(const std::string& dir, bool followsym, const WalkHooks& hooks = {});

  // Stops the count, draws the final state of the status line and leaves it
  // on the screen. Call once the run's threads have ended, before printing
  // anything that does not go through the logger. Idempotent.
  void Finish();
  // Seconds since the run started.
  double ElapsedSeconds() const;
  // Logs the closing summary at info level (after Finish).
  void LogSummary();

 private:
  TransferProgress progress_;
  const int64_t start_ns_;
  std::unique_ptr<StatusLine> line_;
  std::atomic<bool> stop_count_{false};
  std::thread counter_;
};

}  // namespace ostrel
