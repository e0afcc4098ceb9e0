// The live status line: the rate and time left (with made-up times), the
// line's text, the counts of a run (attempts that start over, files that
// fail), and the logger that owns the terminal (log lines above the status
// line, whole, from many threads at once).
#include "local/status_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/writer.h"
#include "local/rate_meter.h"
#include "local/transfer_progress.h"
#include "log/logext.h"
#include "term_screen.h"

namespace ostrel {
namespace {

constexpr int64_t kSec = 1'000'000'000;

// Keeps every write apart, so a test can see what each one held.
class ChunkWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    chunks_.emplace_back(data);
    return Status::OK();
  }
  std::vector<std::string> chunks() const {
    std::lock_guard<std::mutex> l(mu_);
    return chunks_;
  }
  std::string all() const {
    std::string s;
    for (const std::string& c : chunks()) s += c;
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> chunks_;
};

// What a terminal shows of the logger's output: the terminal driver turns
// each "\n" into "\r\n", as it does by default.
std::vector<std::string> Screen(const std::string& bytes) {
  std::string tty;
  for (char c : bytes) {
    if (c == '\n') tty += '\r';
    tty += c;
  }
  testing::TermScreen t;
  t.Feed(tty);
  EXPECT_EQ(t.unexpected(), 0) << bytes;
  return t.Lines();
}

TEST(RateMeter, MovingAverageOverTheWindow) {
  RateMeter m(5 * kSec);
  EXPECT_LT(m.Rate(), 0);  // nothing yet
  m.Sample(0, 0);
  m.Sample(kSec / 4, 1000);
  EXPECT_LT(m.Rate(), 0);  // a quarter second says nothing
  // 1 MB/s for ten seconds, a sample every 100 ms.
  for (int i = 1; i <= 100; ++i) m.Sample(i * kSec / 10, i * 100'000);
  EXPECT_DOUBLE_EQ(m.Rate(), 1e6);
  // A stall: after the window has passed with no byte, the rate is 0.
  for (int i = 101; i <= 160; ++i) m.Sample(i * kSec / 10, 10'000'000);
  EXPECT_DOUBLE_EQ(m.Rate(), 0);
  // Resumes at 2 MB/s: two seconds in, the window still holds the stall.
  for (int i = 161; i <= 180; ++i) m.Sample(i * kSec / 10, 10'000'000 + (i - 160) * 200'000);
  EXPECT_NEAR(m.Rate(), 4e6 / 5, 1);
  // A count that goes back (not expected) starts the average over.
  m.Sample(19 * kSec, 5);
  EXPECT_LT(m.Rate(), 0);
}

TEST(RateMeter, EtaSeconds) {
  struct Case {
    int64_t remaining;
    double rate;
    int64_t want;
  } cases[] = {
      {0, -1, 0},  {0, 0, 0},    {-5, 1, 0},          {100, -1, -1},
      {100, 0, -1}, {100, 10, 10}, {101, 10, 11},     {1, 1e9, 1},
      {INT64_MAX, 1, -1},  // more than any display holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EtaSeconds(c.remaining, c.rate), c.want) << c.remaining << " at " << c.rate;
  }
}

TEST(StatusText, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } bytes[] = {{0, "0 B"},           {1023, "1023 B"},      {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},    {1048575, "1.0 MiB"},  {314572800, "300.0 MiB"},
               {INT64_MAX, "8.0 EiB"}};
  for (const Case& c : bytes) EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
  struct Dur {
    int64_t s;
    const char* want;
  } durs[] = {{-1, "-"}, {0, "0:00"}, {14, "0:14"}, {725, "12:05"}, {3723, "1:02:03"}};
  for (const Dur& d : durs) EXPECT_EQ(FormatDuration(d.s), d.want) << d.s;
}

TEST(StatusText, Lines) {
  TransferProgress::Snapshot s;
  s.files_total = 3000;
  s.bytes_total = 300 << 20;
  s.total_final = true;
  s.files_done = 120;
  s.files_failed = 2;
  s.bytes_done = 126 << 20;
  EXPECT_EQ(StatusText(s, 12.5 * (1 << 20), true, 0),
            " 42%  126.0 MiB/300.0 MiB  12.5 MiB/s  ETA 0:14  120/3000 files  2 failed");
  // A single transfer: no file counts; no rate yet: no time left either.
  EXPECT_EQ(StatusText(s, -1, false, 0), " 42%  126.0 MiB/300.0 MiB  -/s  ETA -");
  // The tree is still being counted: the totals may grow.
  s.total_final = false;
  EXPECT_EQ(StatusText(s, 1024, true, 0),
            " 42%  126.0 MiB/300.0 MiB+  1.0 KiB/s  ETA -  120/3000+ files  2 failed");
  // Cut to one column less than the terminal, so it never wraps.
  EXPECT_EQ(StatusText(s, 1024, true, 20), " 42%  126.0 MiB/300");
  // Done.
  s = {};
  s.files_total = s.files_done = 4;
  s.bytes_total = s.bytes_done = 4096;
  s.total_final = true;
  EXPECT_EQ(StatusText(s, 8192, true, 0), "100%  4.0 KiB/4.0 KiB  8.0 KiB/s  ETA 0:00  4/4 files  0 failed");
  // Only empty files: the percentage counts files.
  s = {};
  s.files_total = 4;
  s.files_done = 1;
  s.total_final = true;
  EXPECT_EQ(StatusText(s, -1, true, 0).substr(0, 4), " 25%");
}

TEST(StatusText, Summary) {
  TransferProgress::Snapshot s;
  s.files_sent = 12;
  s.files_failed = 1;
  s.bytes_sent = 50331648;
  EXPECT_EQ(SummaryText(s, 4 * kSec),
            "summary: 12 files sent, 1 failed, 50331648 bytes in 4.0 s, 12.0 MiB/s");
  EXPECT_EQ(SummaryText(TransferProgress::Snapshot{}, 0),
            "summary: 0 files sent, 0 failed, 0 bytes in 0.0 s, 0 B/s");
}

TEST(TransferProgress, AttemptsThatStartOverAndFilesThatFailCountOnce) {
  TransferProgress run;
  run.AddToTotal(3, 300);
  {
    FileProgress a(&run);
    a.Transferred(60);
    a.Transferred(30);  // the attempt fails here
    a.Restart(40);      // the next one resumes from a record of 40 bytes
    a.Transferred(60);
    a.End(true, 100);
  }
  {
    FileProgress b(&run);
    b.Transferred(70);
    b.End(false, 100);  // given up: its bytes are not done
  }
  {
    FileProgress c(&run);
    c.Skip(100);  // already in the vault
  }
  const TransferProgress::Snapshot s = run.Get();
  EXPECT_EQ(s.bytes_done, 200);
  EXPECT_EQ(s.bytes_moved, 220);  // every byte on the wire, resends included
  EXPECT_EQ(s.files_done, 3);
  EXPECT_EQ(s.files_failed, 1);
  EXPECT_EQ(s.files_sent, 1);
  EXPECT_EQ(s.bytes_sent, 100);
  FileProgress none(nullptr);  // counts nothing, and does not fail
  none.Transferred(5);
  none.End(true, 5);
}

// The logger with a status line: a log line is written as one write that
// erases the status line, writes the line and draws the status line again;
// a new status text replaces the old one in place.
TEST(LoggerStatusLine, LogLinesGoAboveTheStatusLine) {
  auto out = std::make_shared<ChunkWriter>();
  logext::Logger log(out, "", 0);  // no header: the lines are the messages
  log.SetOutputLevel(logext::LevelInfo);
  log.Info(logext::Caller::Here(), "before");
  log.SetStatusLine(" 10%");
  log.SetStatusLine(" 10%");  // unchanged: nothing written
  log.Info(logext::Caller::Here(), "one");
  log.Debug(logext::Caller::Here(), "hidden");  // below the threshold: the terminal is untouched
  log.SetStatusLine(" 55%");
  log.Info(logext::Caller::Here(), "two");
  log.EndStatusLine(true);
  log.Info(logext::Caller::Here(), "after");
  EXPECT_EQ(out->chunks(), (std::vector<std::string>{"before\n", "\r 10%\x1b[K", "\r\x1b[Kone\n 10%",
                                                     "\r 55%\x1b[K", "\r\x1b[Ktwo\n 55%", "\n",
                                                     "after\n"}));
  EXPECT_EQ(Screen(out->all()), (std::vector<std::string>{"before", "one", "two", " 55%", "after"}));

  out = std::make_shared<ChunkWriter>();
  log.SetOutput(out);
  log.SetStatusLine("working");
  log.EndStatusLine(false);  // erased
  log.EndStatusLine(false);  // nothing shown: nothing written
  log.Info(logext::Caller::Here(), "done");
  EXPECT_EQ(Screen(out->all()), (std::vector<std::string>{"done"}));

  // Ended for good (an interrupt, the process is ending): no status line is
  // drawn again, and a line logged by a transfer still at work does not
  // land below the last one.
  log.SetStatusLine("at 40%");
  log.Info(logext::Caller::Here(), "interrupted");
  log.EndStatusLine(true, /*for_good=*/true);
  log.SetStatusLine("at 41%");
  log.Info(logext::Caller::Here(), "late");
  EXPECT_EQ(Screen(out->all()), (std::vector<std::string>{"done", "interrupted", "at 40%"}));
}

TEST(LoggerStatusLine, ThreadsNeverInterleave) {
  auto out = std::make_shared<ChunkWriter>();
  logext::Logger log(out, "", logext::FlagStd);
  log.SetOutputLevel(logext::LevelInfo);
  constexpr int kThreads = 4, kLines = 200;
  std::atomic<bool> stop{false};
  std::thread drawer([&] {
    for (int n = 0; !stop.load(); ++n) log.SetStatusLine("status " + std::to_string(n));
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Infof(logext::Caller::Here(), "thread %d line %d", t, i);
    });
  }
  for (std::thread& t : loggers) t.join();
  stop.store(true);
  drawer.join();
  log.SetStatusLine("final");
  log.EndStatusLine(true);

  const std::vector<std::string> lines = Screen(out->all());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines + 1));
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[INFO\]thread (\d) line (\d+))");
  std::vector<int> next(kThreads, 0);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << i << ": " << lines[i];
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << lines[i];  // each thread's lines whole and in order
  }
  EXPECT_EQ(lines.back(), "final");
}

// The drawing step with a made-up clock: the rate appears once the samples
// span half a second, the final state stays on the screen.
TEST(StatusLine, DrawsWithInjectedClock) {
  auto out = std::make_shared<ChunkWriter>();
  logext::Logger log(out, "", 0);
  log.SetOutputLevel(logext::LevelInfo);
  TransferProgress run;
  run.AddToTotal(1, 10 << 20);
  run.SetTotalFinal();
  FileProgress file(&run);
  int64_t now = 0;
  StatusLine::Options o;
  o.thread = false;
  o.clock = [&now] { return now; };
  o.width = [] { return int64_t{80}; };
  o.logger = &log;
  StatusLine line(&run, o);  // draws at once
  EXPECT_EQ(out->chunks().back(), "\r  0%  0 B/10.0 MiB  -/s  ETA -\x1b[K");
  for (int i = 1; i <= 10; ++i) {
    now += kSec / 10;
    file.Transferred(256 << 10);  // 2.5 MiB/s
    line.Tick();
  }
  EXPECT_EQ(out->chunks().back(), "\r 25%  2.5 MiB/10.0 MiB  2.5 MiB/s  ETA 0:03\x1b[K");
  log.Info(logext::Caller::Here(), "a log line");
  file.End(true, 10 << 20);
  line.Finish();
  line.Finish();  // once only
  EXPECT_EQ(Screen(out->all()),
            (std::vector<std::string>{"a log line", "100%  10.0 MiB/10.0 MiB  2.5 MiB/s  ETA 0:00"}));
  EXPECT_EQ(out->all().back(), '\n');
}

}  // namespace
}  // namespace ostrel
