/*
 * Keeps a live status line for a run and formats its closing summary. Tick takes one snapshot of
 * the shared TransferProgress, feeds its byte count to the rate meter and hands the finished text
 * to the logger. The constructor ticks once, an optional thread then ticks at each interval, and
 * Finish stops that thread and draws the final state itself. mu_ guards stop_, not the rate meter.
 */
#include "local/status_line.h"

#include <unistd.h>

#include <cstdio>

#include "local/progress.h"
#include "log/logext.h"

namespace ostrel {

// Examples: 1536 gives "1.5 KiB", and 1048575 gives "1.0 MiB", because 1023.999 KiB would round up
// to 1024.0.
std::string FormatBytes(int64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  // Move up a unit before the value would print as "1024.0".
  while (v >= 1023.95 && u < 5) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

// Hours appear only when there are some: 75 gives "1:15" and 3675 gives "1:01:15". A negative
// count, which EtaSeconds returns for an unknown time, gives "-".
std::string FormatDuration(int64_t seconds) {
  if (seconds < 0) return "-";
  char buf[40];
  const long long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", m, s);
  }
  return buf;
}

namespace {

int64_t Percent(const TransferProgress::Snapshot& s) {
  int64_t pct;
  // Bytes decide while there are any to move; a run of empty files is measured by its file count
  // instead.
  if (s.bytes_total > 0) {
    // In two steps, so that totals near 2^63 do not overflow.
    pct = s.bytes_done >= s.bytes_total ? 100
                                        : static_cast<int64_t>(static_cast<double>(s.bytes_done) *
                                                               100 / static_cast<double>(s.bytes_total));
  } else if (s.files_total > 0) {
    pct = s.files_done * 100 / s.files_total;
  } else {
    pct = s.total_final ? 100 : 0;
  }
  return pct < 0 ? 0 : pct > 100 ? 100 : pct;
}

}  // namespace

std::string StatusText(const TransferProgress::Snapshot& s, double rate, bool show_files,
                       int64_t width) {
  // Until total_final is set the totals carry a "+", and the ETA is passed as -1, which prints
  // "-".
  const char* more = s.total_final ? "" : "+";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(Percent(s)));
  std::string t = pct;
  t += "  " + FormatBytes(s.bytes_done) + "/" + FormatBytes(s.bytes_total) + more;
  t += "  " + (rate < 0 ? std::string("-") : FormatBytes(static_cast<int64_t>(rate))) + "/s";
  const int64_t left = s.bytes_total > s.bytes_done ? s.bytes_total - s.bytes_done : 0;
  t += "  ETA " + FormatDuration(s.total_final ? EtaSeconds(left, rate) : -1);
  if (show_files) {
    t += "  " + std::to_string(s.files_done) + "/" + std::to_string(s.files_total) + more +
         " files  " + std::to_string(s.files_failed) + " failed";
  }
  // At width 80 the text is cut to 79 characters, leaving the last column free; a width of 0 or 1
  // leaves it whole.
  if (width > 1 && static_cast<int64_t>(t.size()) > width - 1) t.resize(static_cast<size_t>(width - 1));
  return t;
}

std::string SummaryText(const TransferProgress::Snapshot& s, int64_t elapsed_ns) {
  const double secs = static_cast<double>(elapsed_ns < 0 ? 0 : elapsed_ns) / 1e9;
  const int64_t rate = secs > 0 ? static_cast<int64_t>(static_cast<double>(s.bytes_sent) / secs) : 0;
  char buf[160];
  std::snprintf(buf, sizeof buf, "summary: %lld files sent, %lld failed, %lld bytes in %.1f s, ",
                static_cast<long long>(s.files_sent), static_cast<long long>(s.files_failed),
                static_cast<long long>(s.bytes_sent), secs);
  return buf + FormatBytes(rate) + "/s";
}

bool WantStatusLine(bool nobar) { return !nobar && ::isatty(STDOUT_FILENO) == 1; }

int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

StatusLine::StatusLine(const TransferProgress* progress, Options options)
    : progress_(progress),
      options_(std::move(options)),
      logger_(options_.logger ? options_.logger : &logext::Std()) {
  // Both defaults must be set before the first Tick calls them. The thread starts after that Tick,
  // so the two cannot overlap.
  if (!options_.clock) options_.clock = &MonotonicNanos;
  if (!options_.width) options_.width = &TerminalWidth;
  Tick();
  if (options_.thread) thread_ = std::thread([this] { Loop(); });
}

StatusLine::~StatusLine() { Finish(); }

void StatusLine::Tick() {
  const TransferProgress::Snapshot s = progress_->Get();
  meter_.Sample(options_.clock(), s.bytes_moved);
  logger_->SetStatusLine(StatusText(s, meter_.Rate(), options_.show_files, options_.width()));
}

void StatusLine::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (cv_.wait_for(l, options_.interval, [this] { return stop_; })) break;
    // Tick runs without the lock, so Finish can set stop_ even while a line is being drawn.
    l.unlock();
    Tick();
    l.lock();
  }
}

void StatusLine::Finish() {
  // Makes a second call do nothing, as when the destructor follows an explicit Finish.
  if (finished_) return;
  finished_ = true;
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joining first means the last Tick cannot overlap with one from Loop, and no later Tick can
  // bring the line back after EndStatusLine.
  if (thread_.joinable()) thread_.join();
  Tick();
  logger_->EndStatusLine(true);
}

}  // namespace ostrel
