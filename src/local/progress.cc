/*
 * Counts the bytes passing through a reader or writer and redraws a bar when it would look
 * different. Both wrappers feed ProgressMeter::Add, which updates the count, passes it to an
 * optional FileProgress and decides whether Draw is due. Draw rebuilds one reused buffer and
 * writes it in a single call. Meters share the width in consoleW, which is asked for again only
 * while it is 0.
 */
#include "local/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>

namespace ostrel {

int64_t TerminalWidth() {
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::atomic<int64_t> consoleW{TerminalWidth()};

namespace {

void AppendInt(std::string* s, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s->append(buf, r.ptr);
}

// The percentage text P: the truncated integer percentage, then ".0%".
void AppendPercent(std::string* s, int64_t pct) {
  s->push_back('[');
  AppendInt(s, pct);
  s->append(".0%]");
}

// Truncates, so 199 of 200 gives 99 and 100 appears only once the whole total is counted. A total
// of 0 counts as complete.
int64_t Percent(int64_t readn, int64_t total) { return total > 0 ? readn * 100 / total : 100; }

int64_t PercentTextLen(int64_t pct) {
  int64_t digits = 1;
  for (int64_t v = pct < 0 ? -pct : pct; v >= 10; v /= 10) ++digits;
  return digits + (pct < 0 ? 1 : 0) + 5;  // "[" digits ".0%]"
}

// One column is kept for ">": at width 80 and 100 percent the text takes 8, so the bar gets 71 and
// the line fills 80. A width too small for the text makes the result zero or negative, and
// BuildFrame then draws no bar.
int64_t BarLen(int64_t readn, int64_t total, int64_t width, int64_t pct) {
  if (total <= 0) return 0;
  return readn * (width - 1 - PercentTextLen(pct)) / total;
}

void BuildFrame(std::string* s, int64_t readn, int64_t total, int64_t width) {
  s->clear();
  if (width > 0) s->append(static_cast<size_t>(width), '\r');
  if (total < 0) {
    s->append(">[");
    AppendInt(s, readn);
    s->append(" bytes]");
    return;
  }
  int64_t pct = Percent(readn, total);
  int64_t len = BarLen(readn, total, width, pct);
  if (len > 0) s->append(static_cast<size_t>(len), '=');
  s->push_back('>');
  AppendPercent(s, pct);
}

Writer* StdoutWriter() {
  static FdWriter w(STDOUT_FILENO);
  return &w;
}

}  // namespace

ProgressMeter::ProgressMeter(int64_t total, bool show, Writer* out)
    : total_(total), show_(show), out_(out ? out : StdoutWriter()) {}

void ProgressMeter::Add(int64_t n, bool final) {
  const int64_t readn = readn_.load(std::memory_order_relaxed) + n;
  readn_.store(readn, std::memory_order_relaxed);
  if (file_ != nullptr) file_->Transferred(n);
  if (!show_) return;

  if (total_ < 0) {
    // Unknown length: every frame differs; redraw at most 4 times a second.
    auto now = std::chrono::steady_clock::now();
    // last_width_ is still -1 before the first frame, so that one is never held back.
    if (!final && last_width_ >= 0 && now - last_draw_ < std::chrono::milliseconds(250)) return;
    last_draw_ = now;
    Draw();
    return;
  }
  const int64_t pct = Percent(readn, total_);
  int64_t width = consoleW.load(std::memory_order_relaxed);
  if (width == 0) {
    // Without a terminal the frame moves only with the percentage; look for
    // a terminal again only then.
    if (pct == last_pct_) return;
    width = TerminalWidth();
    consoleW.store(width, std::memory_order_relaxed);
  }
  const int64_t len = BarLen(readn, total_, width, pct);
  // The width is part of the test because another meter may have found a terminal since this one
  // last drew.
  if (pct == last_pct_ && len == last_len_ && width == last_width_) return;
  last_pct_ = pct;
  last_len_ = len;
  Draw();
}

void ProgressMeter::Draw() {
  int64_t width = consoleW.load(std::memory_order_relaxed);
  // Add refreshes a zero width only for a known total, so the unknown-length case does it here.
  if (width == 0 && total_ < 0) {
    width = TerminalWidth();
    consoleW.store(width, std::memory_order_relaxed);
  }
  last_width_ = width;
  BuildFrame(&frame_, readn_.load(std::memory_order_relaxed), total_, width);
  (void)out_->Write(frame_);  // a display failure never fails the transfer
}

CountedReader::CountedReader(BodyReader* r, int64_t total, bool show, Writer* out)
    : r_(r), meter_(total, show, out) {}

Status CountedReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  if (!err_.ok()) return err_;
  if (eof_ || meter_.total() == 0) return Status::OK();
  Status st = r_->Read(buf, n, got);
  if (!st.ok()) {
    err_ = st;
  } else if (*got == 0) {
    eof_ = true;
  }
  // Whatever *got holds is counted even when the read failed. An error or an empty read also lifts
  // the 250 ms limit, so the last frame shows the final count.
  meter_.Add(static_cast<int64_t>(*got), !st.ok() || *got == 0);
  return st;
}

CountedWriter::CountedWriter(Writer* w, int64_t total, bool show, Writer* out)
    : w_(w), meter_(total, show, out) {}

Status CountedWriter::Write(std::string_view data) {
  Status st = w_->Write(data);
  if (st.ok()) meter_.Add(static_cast<int64_t>(data.size()));
  return st;
}

}  // namespace ostrel
