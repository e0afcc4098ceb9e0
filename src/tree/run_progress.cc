/*
 * Holds one run's start time and counts, and draws them on an optional status line. The totals
 * come either from the constructor, for a single known size, or from a counting thread. Finish
 * ends that thread before it finishes the line.
 */
#include "tree/run_progress.h"

#include "local/walk.h"
#include "log/logext.h"

namespace ostrel {

RunProgress::RunProgress(bool show, bool files, int64_t single_size)
    : start_ns_(MonotonicNanos()) {
  if (single_size >= 0) {
    progress_.AddToTotal(1, single_size);
    progress_.SetTotalFinal();
  }
  if (!show) return;
  StatusLine::Options o;
  o.show_files = files;
  line_ = std::make_unique<StatusLine>(&progress_, o);
}

RunProgress::~RunProgress() { Finish(); }

void RunProgress::CountTree(const std::string& dir, bool followsym, const WalkHooks& hooks) {
  // A second call while counter_ is joinable stops here; assigning over a joinable std::thread
  // would terminate the process.
  if (!showing() || counter_.joinable()) return;
  WalkHooks count_hooks;
  count_hooks.keep = hooks.keep;  // the links skipped are the real walk's to tell
  counter_ = std::thread([this, dir, followsym, count_hooks] {
    WalkResult r = WalkFiles(
        dir, followsym,
        [this](const WalkEntry& e) {
          progress_.AddToTotal(1, static_cast<int64_t>(e.st.st_size));
          return !stop_count_.load(std::memory_order_relaxed);
        },
        /*quiet=*/true, &count_hooks);
    // A stopped walk saw only part of the tree, so its totals are not final.
    if (!r.stopped) progress_.SetTotalFinal();
  });
}

void RunProgress::Finish() {
  // Set before the join, which would otherwise last for the whole remaining walk.
  stop_count_.store(true);
  if (counter_.joinable()) counter_.join();
  if (line_) line_->Finish();
}

double RunProgress::ElapsedSeconds() const {
  return static_cast<double>(MonotonicNanos() - start_ns_) / 1e9;
}

void RunProgress::LogSummary() {
  LOG_INFO(SummaryText(progress_.Get(), MonotonicNanos() - start_ns_));
}

}  // namespace ostrel
