// The transfer progress display: CountedReader counts the bytes of a
// transfer's stream and, when asked, draws a one-line progress bar on
// standard output. CountedWriter is the same for a stream that is pushed
// (a download reply body going to its file).
//
// A frame, for width W = consoleW, R bytes of T:
//   W carriage returns, then R*(W-1-len(P))/T times "=", then ">" and
//   P = "[" + (R*100/T, integer) + ".0%]"
// e.g. W=80, 50 of 100: 80 "\r", 36 "=", ">[50.0%]"; at 100 % the visible
// line is exactly W characters. Without a terminal (W 0) a frame is only
// ">" and P, and each frame reads the width again. A negative T (unknown
// length) draws ">" and "[<R> bytes]".
//
// Frames are drawn after reads as the stream moves, but only when the frame
// would differ from the last one drawn (the percentage or the bar moved; for
// an unknown length, at most 4 times a second and at the end), so a stream
// at 1 GB/s draws at most a few hundred frames and the line on the screen is
// the same as with a draw after every read. Each frame is one write.
//
// Thread safety: one CountedReader or CountedWriter serves one transfer on
// one thread. consoleW is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/body_stream.h"
#include "base/status.h"
#include "base/writer.h"
#include "local/transfer_progress.h"

namespace ostrel {

// Columns of the terminal on standard output, 0 without one. Read once at
// program start; a draw that finds 0 reads it again.
extern std::atomic<int64_t> consoleW;

// The terminal width of standard output via ioctl(TIOCGWINSZ); 0 when
// standard output is not a terminal.
int64_t TerminalWidth();

// Counts bytes and draws frames; the shared part of the two wrappers.
class ProgressMeter {
 public:
  // `out` receives the frames; nullptr is standard output (fd 1, one write
  // per frame, unbuffered so frames and log lines keep their order).
  ProgressMeter(int64_t total, bool show, Writer* out = nullptr);

  // Adds n bytes and draws if the frame moved. `final` forces a draw of a
  // changed frame (end of stream or error).
  void Add(int64_t n, bool final = false);

  int64_t total() const { return total_; }
  // Every byte counted from now on also goes to `file` (a run's status line
  // and summary); nullptr: none. `file` must outlive the meter.
  void CountInto(FileProgress* file) { file_ = file; }

 private:
  void Draw();

  std::atomic<int64_t> readn_{0};
  const int64_t total_;
  const bool show_;
  Writer* out_;
  FileProgress* file_ = nullptr;
  int64_t last_pct_ = -1;  // last frame drawn: percentage, bar length, width
  int64_t last_len_ = -1;
  int64_t last_width_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
  std::string frame_;  // reused, so drawing allocates only while it grows
};

// The byte-counting reader of a transfer (uploads: the file; downloads: the
// reply body). `r` must outlive it. Read:
//   - an error of `r` is passed on unchanged and repeated on every later
//     call without reading again; so is the end of the stream;
//   - a total of 0 ends the stream at once without reading or drawing;
//   - otherwise one read of `r`, counted, and a frame when `show` is set.
class CountedReader : public BodyReader {
 public:
  CountedReader(BodyReader* r, int64_t total, bool show, Writer* out = nullptr);
  Status Read(char* buf, size_t n, size_t* got) override;

  void CountInto(FileProgress* file) { meter_.CountInto(file); }

 private:
  BodyReader* r_;
  ProgressMeter meter_;
  Status err_;
  bool eof_ = false;
};

// The same count and display for a pushed stream: writes go on to `w`
// (which must outlive it) and are counted when `w` took them.
class CountedWriter : public Writer {
 public:
  CountedWriter(Writer* w, int64_t total, bool show, Writer* out = nullptr);
  Status Write(std::string_view data) override;

  void CountInto(FileProgress* file) { meter_.CountInto(file); }

 private:
  Writer* w_;
  ProgressMeter meter_;
};

}  // namespace ostrel
