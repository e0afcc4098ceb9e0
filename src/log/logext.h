// The leveled logger. One process-wide logger, Std(), writes every line of
// the program's reporting: a header (date, time with microseconds, level tag,
// and at threshold 1 the caller's file:line) and the message.
//
// Thread safety: a Logger may be used from any number of threads; each line is
// assembled in the calling thread and written under `mu_` in one write, so
// lines never interleave.
// The threshold is an atomic read, so disabled levels cost no lock.
//
// The live status line: a transfer command that draws one on a terminal
// hands its text to the logger (SetStatusLine), which owns the terminal from
// then on. While a status line is shown, each log line goes out as one write
// of "\r\x1b[K" (erase the status line), the line, and the status line drawn
// again below it; a new status text is drawn as "\r" + text + "\x1b[K". All
// of it happens under `mu_`, so log lines and redraws from different threads
// never interleave. The status text must be one line that fits the terminal
// (no line break); the caller cuts it to the width.
//
// The package-level operations of the logger (Debug, Debugf, Info, Infof,
// Warn, Warnf, Error, Errorf on Std) are the LOG_* macros at the end of this
// file: they capture the logging statement's own file and line, and test the
// threshold before any operand is formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/goformat.h"
#include "base/status.h"
#include "base/writer.h"

namespace ostrel::logext {

enum Level : int {
  LevelDebug = 1,
  LevelInfo = 2,
  LevelWarn = 3,
  LevelError = 4,
  LevelAbort = 5,
  LevelFatal = 6,
};

enum Flag : int {
  FlagDate = 1,
  FlagTime = 2,
  FlagMicroseconds = 4,
  FlagLongFile = 8,
  FlagShortFile = 16,
  FlagCaller = 32,
  FlagLevel = 64,
  FlagStd = 119,
};

class RotateLogger;

// Where a line was logged from. file may be empty (no lookup wanted).
struct Caller {
  const char* file = "";
  int line = 0;
  static Caller Here(std::source_location loc = std::source_location::current()) {
    return Caller{loc.file_name(), static_cast<int>(loc.line())};
  }
};

class Logger {
 public:
  // A logger with threshold LevelDebug, not rotating.
  Logger(std::shared_ptr<Writer> out, std::string prefix, int flag);

  // Writes one line at `lvl` (see the header comment); returns the writer's error.
  Status Output(std::string_view reqId, int lvl, const Caller& caller, std::string_view s);

  // Whether a line at `lvl` goes anywhere: to the output or to the copy.
  bool Enabled(int lvl) const { return lvl >= gate_.load(std::memory_order_relaxed); }

  // The level operations. Plain forms format operands as a line (Go's
  // Sprintln); "f" forms take a Go-style format. A line that cannot be
  // written fails nothing here: a failed write to standard output is kept
  // by the writer and ends the command with exit 1 (StandardOutputFailure
  // in base/writer.h); a log file that fails is its rotating logger's.
  template <typename... A>
  void Debug(const Caller& c, const A&... a) {
    if (Enabled(LevelDebug)) (void)Output("", LevelDebug, c, Sprintln(a...));
  }
  template <typename... A>
  void Debugf(const Caller& c, std::string_view fmt, const A&... a) {
    if (Enabled(LevelDebug)) (void)Output("", LevelDebug, c, Sprintf(fmt, a...));
  }
  template <typename... A>
  void Info(const Caller& c, const A&... a) {
    if (Enabled(LevelInfo)) (void)Output("", LevelInfo, c, Sprintln(a...));
  }
  template <typename... A>
  void Infof(const Caller& c, std::string_view fmt, const A&... a) {
    if (Enabled(LevelInfo)) (void)Output("", LevelInfo, c, Sprintf(fmt, a...));
  }
  template <typename... A>
  void Warn(const Caller& c, const A&... a) {
    (void)Output("", LevelWarn, c, Sprintln(a...));
  }
  template <typename... A>
  void Warnf(const Caller& c, std::string_view fmt, const A&... a) {
    (void)Output("", LevelWarn, c, Sprintf(fmt, a...));
  }
  template <typename... A>
  void Error(const Caller& c, const A&... a) {
    (void)Output("", LevelError, c, Sprintln(a...));
  }
  template <typename... A>
  void Errorf(const Caller& c, std::string_view fmt, const A&... a) {
    (void)Output("", LevelError, c, Sprintf(fmt, a...));
  }
  template <typename... A>
  void Print(const Caller& c, const A&... a) {
    (void)Output("", LevelInfo, c, Sprint(a...));
  }
  template <typename... A>
  void Printf(const Caller& c, std::string_view fmt, const A&... a) {
    (void)Output("", LevelInfo, c, Sprintf(fmt, a...));
  }
  template <typename... A>
  void Println(const Caller& c, const A&... a) {
    (void)Output("", LevelInfo, c, Sprintln(a...));
  }
  // Fatal forms: write at level 6, then end the process with status 1.
  template <typename... A>
  [[noreturn]] void Fatal(const Caller& c, const A&... a) {
    FatalLine(c, Sprint(a...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(const Caller& c, std::string_view fmt, const A&... a) {
    FatalLine(c, Sprintf(fmt, a...));
  }
  template <typename... A>
  [[noreturn]] void Fatalln(const Caller& c, const A&... a) {
    FatalLine(c, Sprintln(a...));
  }
  // Panic forms: write at level 5, then throw std::runtime_error carrying the text.
  template <typename... A>
  [[noreturn]] void Panic(const Caller& c, const A&... a) {
    PanicLine(c, Sprint(a...));
  }
  template <typename... A>
  [[noreturn]] void Panicf(const Caller& c, std::string_view fmt, const A&... a) {
    PanicLine(c, Sprintf(fmt, a...));
  }
  template <typename... A>
  [[noreturn]] void Panicln(const Caller& c, const A&... a) {
    PanicLine(c, Sprintln(a...));
  }
  // Writes at level 4 the operands (as Print), a line break, a dump of the
  // calling thread's stack (at most 1 MiB) and a line break.
  template <typename... A>
  void Stack(const Caller& c, const A&... a) {
    StackLine(c, Sprint(a...));
  }

  [[noreturn]] void FatalLine(const Caller& c, const std::string& s);
  [[noreturn]] void PanicLine(const Caller& c, const std::string& s);
  void StackLine(const Caller& c, const std::string& s);

  // Lines written per level 0..5.
  struct Stats {
    int64_t n[6] = {0, 0, 0, 0, 0, 0};
  };
  Stats Stat();

  int Flags();
  void SetFlags(int flag);
  std::string Prefix();
  void SetPrefix(std::string prefix);
  void SetOutput(std::shared_ptr<Writer> out);
  int OutputLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetOutputLevel(int lvl);
  // "debug"/"DEBUG" 1, "info"/"INFO" 2, "warn"/"WARN" 3, "error"/"ERROR" 4, else 2.
  void SetOutputLevelString(std::string_view lv);

  // Draws `text` as the status line (see the header comment), replacing the
  // one shown; nothing is written when it is already the one shown. An empty
  // text erases the status line, as EndStatusLine(false) does. Ignored
  // by a rotating logger (its lines go to files, not to a terminal).
  void SetStatusLine(std::string_view text);
  // Ends the status line: `keep` leaves its last text on the screen and moves
  // to the next line; otherwise the line is erased. Log lines are plain again
  // afterwards. Nothing happens when no status line is shown. `for_good`:
  // the process is ending: no status line is drawn again, and no log line is
  // written after this one (threads still at work would otherwise print
  // below the last line a person is meant to see).
  void EndStatusLine(bool keep, bool for_good = false);

  // A copy of every line at `level` or above goes to `copy` as well, at its
  // own threshold and whatever the output's threshold is (the terminal may
  // be quieter than the log file); status lines never go there. Set on the
  // main thread before any other thread logs; null stops the copy.
  void SetCopy(std::shared_ptr<RotateLogger> copy, int level);

  bool RotateMode() const { return rotate_; }
  // Hands every line to `r` from now on.
  void SetRotateLogger(std::shared_ptr<RotateLogger> r);
  void Close();

 private:
  std::mutex mu_;
  std::string prefix_;
  std::atomic<int> flag_;
  std::atomic<int> level_{LevelDebug};
  std::atomic<int> gate_{LevelDebug};  // the lower of level_ and the copy's level
  std::shared_ptr<Writer> out_;
  std::string status_;   // the status line shown; empty: none
  bool ended_for_good_ = false;  // EndStatusLine for good: nothing more is written
  std::string frame_;    // a log line with the status line around it
  Stats stats_;
  bool rotate_ = false;
  std::shared_ptr<RotateLogger> rotateLogger_;
  std::shared_ptr<RotateLogger> copy_;  // SetCopy's; read without the lock
  int copy_level_ = LevelDebug;
};

// The standard logger: standard error, threshold 1, flags 119 until the
// command shell points it at standard output with the configured threshold.
Logger& Std();

}  // namespace ostrel::logext

// Package-level operations on Std(), reporting the statement's location.
#define LOG_DEBUG(...) ::ostrel::logext::Std().Debug(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_DEBUGF(...) ::ostrel::logext::Std().Debugf(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFO(...) ::ostrel::logext::Std().Info(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_INFOF(...) ::ostrel::logext::Std().Infof(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARN(...) ::ostrel::logext::Std().Warn(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_WARNF(...) ::ostrel::logext::Std().Warnf(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERROR(...) ::ostrel::logext::Std().Error(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
#define LOG_ERRORF(...) ::ostrel::logext::Std().Errorf(::ostrel::logext::Caller::Here() __VA_OPT__(, ) __VA_ARGS__)
