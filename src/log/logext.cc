/*
 * Turns messages into finished lines and shares one output between them and a live status line.
 * The message methods, FatalLine, PanicLine and StackLine all end in Output, which gives the line
 * to the rotating logger if one is set; otherwise it serves the copy, tests the threshold, builds
 * the line and writes it. Output, SetStatusLine and EndStatusLine share status_ and frame_ under
 * mu_, so each write knows what is on the screen. SetOutputLevel and SetCopy both recompute gate_,
 * which Enabled reads before a message is formatted.
 */
#include "log/logext.h"

#include <execinfo.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "log/logrotate.h"

namespace ostrel::logext {
namespace {

// Back to the start of the line and erase it.
constexpr const char* kEraseLine = "\r\x1b[K";

// Indexed by level, so the order must follow the Level enum; level 0 has no tag.
const char* const kLevels[] = {"", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

// Fills tmp from its end backwards, then pads with zeros: 42 at width 6 gives "000042". A number
// wider than `width` is not cut, and the do-while gives zero its one digit. `v` must not be
// negative, as its remainders would not map to digits.
void AppendPadded(std::string* b, long v, int width) {
  char tmp[24];
  int n = 0;
  do {
    tmp[sizeof tmp - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width && n < static_cast<int>(sizeof tmp)) tmp[sizeof tmp - 1 - n++] = '0';
  b->append(tmp + sizeof tmp - n, static_cast<size_t>(n));
}

// "YYYY/MM/DD " and "HH:MM:SS" of the local time `sec`, as asked.
std::string DateTimeText(time_t sec, bool date, bool time_of_day) {
  struct tm tm;
  localtime_r(&sec, &tm);
  std::string out;
  if (date) {
    AppendPadded(&out, tm.tm_year + 1900, 4);
    out.push_back('/');
    AppendPadded(&out, tm.tm_mon + 1, 2);
    out.push_back('/');
    AppendPadded(&out, tm.tm_mday, 2);
    out.push_back(' ');
  }
  if (time_of_day) {
    AppendPadded(&out, tm.tm_hour, 2);
    out.push_back(':');
    AppendPadded(&out, tm.tm_min, 2);
    out.push_back(':');
    AppendPadded(&out, tm.tm_sec, 2);
  }
  return out;
}

// The -1 in `flag` can't equal a masked flag value (0 to 7), so a thread's first line always
// builds the text.
struct SecondText {
  time_t sec = -1;
  int flag = -1;
  std::string text;
};

}  // namespace

Logger::Logger(std::shared_ptr<Writer> out, std::string prefix, int flag)
    : prefix_(std::move(prefix)), flag_(flag), out_(std::move(out)) {}

Status Logger::Output(std::string_view reqId, int lvl, const Caller& caller, std::string_view s) {
  // Comes before the threshold, copy and counters, so in rotating mode none of this logger's own
  // apply.
  if (rotate_) return rotateLogger_->Output(reqId, lvl, caller, s);
  // Served before the output's threshold is tested: with the output at 4 and the copy at 2, a
  // level 3 line reaches the copy alone. The copy's error is dropped; the caller hears only of the
  // output's.
  if (copy_ && lvl >= copy_level_) (void)copy_->Output(reqId, lvl, caller, s);
  if (lvl < level_.load(std::memory_order_relaxed)) return Status::OK();

  struct timeval tv;
  gettimeofday(&tv, nullptr);

  const int flag = flag_.load(std::memory_order_relaxed);
  const char* file = "";
  int line = 0;
  if (flag & (FlagLongFile | FlagShortFile | FlagCaller)) {
    file = caller.file && *caller.file ? caller.file : "???";
    line = caller.file && *caller.file ? caller.line : 0;
  }
  // The line is built outside the lock, in a buffer of the calling thread:
  // many threads log at once in a tree run, and the lock is held only for
  // the write.
  thread_local std::string buf;
  buf.clear();
  const bool time_of_day = (flag & (FlagTime | FlagMicroseconds)) != 0;
  if (flag & FlagDate || time_of_day) {
    // The date and time up to the second change once a second: they are
    // converted and written once a second per thread, not per line.
    thread_local SecondText second;
    // The cache belongs to the thread, not to the logger, so two loggers with different flags
    // share it; comparing the flags keeps one from using the other's format.
    if (second.sec != tv.tv_sec || second.flag != (flag & (FlagDate | FlagTime | FlagMicroseconds))) {
      second.sec = tv.tv_sec;
      second.flag = flag & (FlagDate | FlagTime | FlagMicroseconds);
      second.text = DateTimeText(tv.tv_sec, flag & FlagDate, time_of_day);
    }
    buf.append(second.text);
  }
  if (time_of_day) {
    if (flag & FlagMicroseconds) {
      buf.push_back('.');
      AppendPadded(&buf, tv.tv_usec, 6);
    }
    buf.push_back(' ');
  }
  if (!reqId.empty()) {
    buf.push_back('[');
    buf.append(reqId);
    buf.push_back(']');
  }
  if ((flag & FlagLevel) && lvl >= 0 && lvl <= 6) buf.append(kLevels[lvl]);
  // The logger's threshold decides, not the line's level: at threshold 1 an error line carries its
  // location too.
  if (level_.load(std::memory_order_relaxed) <= LevelDebug) {
    std::string_view f = file;
    if (flag & FlagShortFile) {
      auto slash = f.rfind('/');
      // "src/log/a.cc" becomes "a.cc"; a name whose only slash is the first character stays whole.
      if (slash != std::string_view::npos && slash > 0) f.remove_prefix(slash + 1);
    }
    buf.append(f);
    buf.push_back(':');
    buf.append(std::to_string(line));
    buf.append(": ");
  }
  buf.append(s);
  // Text from Sprintln already ends in a line break and gets no second one.
  if (!s.empty() && s.back() != '\n') buf.push_back('\n');
  std::lock_guard<std::mutex> l(mu_);
  // stats_.n has slots 0 to 5, so fatal lines (6) are not counted.
  if (lvl >= 0 && lvl < 6) stats_.n[lvl]++;
  if (!out_ || ended_for_good_) return Status::OK();
  if (status_.empty() && prefix_.empty()) return out_->Write(buf);
  // The erase sequence goes out only when a status line is shown, so a logger with just a prefix
  // writes no control characters.
  frame_.assign(status_.empty() ? "" : kEraseLine);
  frame_.append(prefix_);
  frame_.append(buf);
  frame_.append(status_);
  return out_->Write(frame_);
}

void Logger::SetStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  if (rotate_ || !out_ || ended_for_good_ || text == status_) return;
  if (text.empty()) {  // an empty status line is none
    status_.clear();
    (void)out_->Write(kEraseLine);
    return;
  }
  status_.assign(text);
  // The new text overwrites the old, then the rest of the line is erased: without that, "9 files"
  // drawn over "12 files" would read "9 filess".
  frame_.assign("\r");
  frame_.append(status_);
  frame_.append("\x1b[K");
  (void)out_->Write(frame_);  // a display failure never fails the transfer
}

void Logger::EndStatusLine(bool keep, bool for_good) {
  std::lock_guard<std::mutex> l(mu_);
  // Set before the test for a shown status line, so that ending for good also works when none is
  // drawn.
  if (for_good) ended_for_good_ = true;
  if (status_.empty()) return;
  status_.clear();
  if (out_) (void)out_->Write(keep ? "\n" : kEraseLine);
}

void Logger::FatalLine(const Caller& c, const std::string& s) {
  (void)Output("", LevelFatal, c, s);
  std::exit(1);
}

// The exception carries the bare message without the header, and is thrown whether or not the line
// was written.
void Logger::PanicLine(const Caller& c, const std::string& s) {
  (void)Output("", LevelAbort, c, s);
  throw std::runtime_error(s);
}

void Logger::StackLine(const Caller& c, const std::string& s) {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string dump;
  // The result is one malloc block holding all the strings, so a single free releases it. If it is
  // null the dump stays empty and the message is still logged.
  if (char** syms = backtrace_symbols(frames, n)) {
    for (int k = 0; k < n && dump.size() < 1048576; k++) dump.append(syms[k]).push_back('\n');
    std::free(syms);
  }
  // The loop tests the size before it appends, so the last frame may pass the limit; this cuts it
  // back.
  if (dump.size() > 1048576) dump.resize(1048576);
  (void)Output("", LevelError, c, s + "\n" + dump + "\n");
}

Logger::Stats Logger::Stat() {
  std::lock_guard<std::mutex> l(mu_);
  return stats_;
}

int Logger::Flags() {
  std::lock_guard<std::mutex> l(mu_);
  return flag_;
}

void Logger::SetFlags(int flag) {
  std::lock_guard<std::mutex> l(mu_);
  flag_ = flag;
}

std::string Logger::Prefix() {
  std::lock_guard<std::mutex> l(mu_);
  return prefix_;
}

void Logger::SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> l(mu_);
  prefix_ = std::move(prefix);
}

// A null writer turns the output off. A status line being shown is not ended here: the next log
// line draws it on the new writer.
void Logger::SetOutput(std::shared_ptr<Writer> out) {
  std::lock_guard<std::mutex> l(mu_);
  out_ = std::move(out);
}

void Logger::SetOutputLevel(int lvl) {
  std::lock_guard<std::mutex> l(mu_);
  level_.store(lvl, std::memory_order_relaxed);
  // With the output at 4 and a copy at 2 the gate is 2, so info lines are still formatted for the
  // copy; without a copy it is 4.
  gate_.store(copy_ && copy_level_ < lvl ? copy_level_ : lvl, std::memory_order_relaxed);
  if (rotate_) rotateLogger_->SetOutputLevel(lvl);
}

void Logger::SetCopy(std::shared_ptr<RotateLogger> copy, int level) {
  std::lock_guard<std::mutex> l(mu_);
  copy_ = std::move(copy);
  copy_level_ = level;
  const int lvl = level_.load(std::memory_order_relaxed);
  gate_.store(copy_ && copy_level_ < lvl ? copy_level_ : lvl, std::memory_order_relaxed);
}

// Only the all-lower and all-upper spellings match: "Warn" gives info.
void Logger::SetOutputLevelString(std::string_view lv) {
  int lvl = LevelInfo;
  if (lv == "debug" || lv == "DEBUG") {
    lvl = LevelDebug;
  } else if (lv == "info" || lv == "INFO") {
    lvl = LevelInfo;
  } else if (lv == "warn" || lv == "WARN") {
    lvl = LevelWarn;
  } else if (lv == "error" || lv == "ERROR") {
    lvl = LevelError;
  }
  SetOutputLevel(lvl);
}

// rotate_ follows the pointer, so rotateLogger_ is never null while rotate_ is true; a null `r`
// returns to this logger's own output. The threshold is not passed on here: only a later
// SetOutputLevel reaches `r`.
void Logger::SetRotateLogger(std::shared_ptr<RotateLogger> r) {
  std::lock_guard<std::mutex> l(mu_);
  rotateLogger_ = std::move(r);
  rotate_ = rotateLogger_ != nullptr;
}

void Logger::Close() {
  if (rotate_) rotateLogger_->Close();
}

Logger& Std() {
  // Never deleted, so code that logs while static objects are destroyed at exit still finds a
  // logger.
  static Logger* std_logger = new Logger(std::make_shared<FdWriter>(2), "", FlagStd);
  return *std_logger;
}

}  // namespace ostrel::logext
