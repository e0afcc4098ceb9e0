// The leveled logger: line format, thresholds, joins, counters, rotation.
#include "log/logext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "log/logrotate.h"
#include "string_writer.h"

namespace ostrel::logext {
namespace {

struct Captured {
  // Must stay declared before log: members are initialized in declaration order, and log's
  // initializer reads out.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  Logger log{out, "", FlagStd};
};

// Date, time and microseconds as FlagStd prints them, including the space that separates them from
// the level tag.
const std::string kStamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )";

TEST(Logger, LineAtThresholdTwo) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  // The message brings its own two line breaks and both are kept with none added, while "careful"
  // below gets the one it lacks.
  c.log.Infof(Caller::Here(), "List At Most %d Files\n\n", 20);
  c.log.Warn(Caller::Here(), "careful");
  EXPECT_TRUE(std::regex_match(c.out->str(), std::regex(kStamp + R"(\[INFO\]List At Most 20 Files\n\n)" +
                                                           kStamp + R"(\[WARN\]careful\n)")))
      << c.out->str();
}

TEST(Logger, LineAtThresholdOneCarriesTheCallersFileAndLine) {
  Captured c;  // a new logger starts at threshold 1
  c.log.Debug(Caller::Here(), "hello", 42);
  // Has to stay directly below the Debug call, since the expected line number is computed as one
  // less than this line's.
  const int line2 = __LINE__ - 1;
  EXPECT_TRUE(std::regex_match(
      c.out->str(), std::regex(kStamp + R"(\[DEBUG\]logger_test\.cc:)" + std::to_string(line2) + ": hello 42\n")))
      << c.out->str();

  // FlagLongFile alone prints the whole path; without any location flag the
  // place is empty but the threshold still asks for it.
  c.out->clear();
  c.log.SetFlags(FlagLevel | FlagLongFile);
  c.log.Error(Caller{"/src/a/b.cc", 7}, "m");
  c.log.SetFlags(FlagLevel);
  c.log.Error(Caller{"/src/a/b.cc", 7}, "m");
  c.log.SetFlags(FlagLevel | FlagShortFile);
  c.log.Error(Caller{"", 0}, "m");  // lookup failed
  c.log.Error(Caller{"/top.cc", 3}, "m");  // the slash at the very start is kept
  EXPECT_EQ(c.out->str(), "[ERROR]/src/a/b.cc:7: m\n[ERROR]:0: m\n[ERROR]???:0: m\n[ERROR]/top.cc:3: m\n");
}

TEST(Logger, HeaderPartsFollowTheFlags) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  c.log.SetPrefix("app: ");
  c.log.SetFlags(FlagTime | FlagLevel);
  ASSERT_TRUE(c.log.Output("req-1", LevelError, Caller::Here(), "m").ok());
  c.log.SetPrefix("");
  c.log.SetFlags(FlagMicroseconds);
  ASSERT_TRUE(c.log.Output("", LevelError, Caller::Here(), "m").ok());
  c.log.SetFlags(0);
  ASSERT_TRUE(c.log.Output("", LevelError, Caller::Here(), "m").ok());
  EXPECT_TRUE(std::regex_match(c.out->str(), std::regex(R"(app: \d{2}:\d{2}:\d{2} \[req-1\]\[ERROR\]m\n)"
                                                        R"(\d{2}:\d{2}:\d{2}\.\d{6} m\n)"
                                                        R"(m\n)")))
      << c.out->str();
}

TEST(Logger, JoinsAndLineBreaks) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  c.log.SetFlags(FlagLevel);
  c.log.Error(Caller::Here(), "DeleteVault: ", "must specify vault");
  c.log.Errorf(Caller::Here(), "already ends\n");
  ASSERT_TRUE(c.log.Output("", LevelError, Caller::Here(), "").ok());  // an empty message: no line break at all
  c.log.Info(Caller::Here());                       // no operands: an empty line
  c.log.Print(Caller::Here(), "a", 1, 2, "b");
  c.log.Println(Caller::Here(), "a", 1, 2, "b");
  c.log.Error(Caller::Here(), "err:", Status::Error("boom"));
  EXPECT_EQ(c.out->str(),
            "[ERROR]DeleteVault:  must specify vault\n"
            "[ERROR]already ends\n"
            "[ERROR]"
            "[INFO]\n"
            "[INFO]a1 2b\n"
            "[INFO]a 1 2 b\n"
            "[ERROR]err: boom\n");
}

// An operand whose text form counts how often it was asked for.
struct Counting {
  // Points at a counter outside the object, so calls made on copies of the operand are counted as
  // well.
  mutable int* calls;
  std::string String() const {
    ++*calls;
    return "x";
  }
};

TEST(Logger, BelowThresholdNothingIsFormattedWrittenOrCounted) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  int calls = 0;
  // A count of 0 afterwards shows that the threshold is checked before the operands are turned
  // into text, for the format form and the plain form alike.
  c.log.Debugf(Caller::Here(), "%v", Counting{&calls});
  c.log.Debug(Caller::Here(), Counting{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c.out->str(), "");
  Logger::Stats s = c.log.Stat();
  for (int64_t n : s.n) EXPECT_EQ(n, 0);

  // 5 and 6 silence every level the program logs at.
  for (int lvl : {5, 6}) {
    c.log.SetOutputLevel(lvl);
    c.log.Debug(Caller::Here(), "d");
    c.log.Info(Caller::Here(), "i");
    c.log.Warn(Caller::Here(), "w");
    c.log.Error(Caller::Here(), "e");
    EXPECT_EQ(c.out->str(), "");
  }
}

TEST(Logger, StatCountsLinesPerLevel) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  c.log.Error(Caller::Here(), "a");
  c.log.Errorf(Caller::Here(), "b");
  c.log.Info(Caller::Here(), "c");
  c.log.Error(Caller::Here(), "d");
  c.log.Debug(Caller::Here(), "not counted");
  Logger::Stats s = c.log.Stat();
  // The index is the level itself: one Info line at 2 and three Error lines at 4. The suppressed
  // Debug line leaves index 1 at 0.
  EXPECT_EQ(std::vector<int64_t>(s.n, s.n + 6), (std::vector<int64_t>{0, 0, 1, 0, 3, 0}));
}

TEST(Logger, SetOutputLevelString) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"debug", 1}, {"DEBUG", 1}, {"info", 2}, {"INFO", 2}, {"warn", 3}, {"WARN", 3},
      {"error", 4}, {"ERROR", 4}, {"Warn", 2}, {"Debug", 2}, {"", 2},   {"fatal", 2}};
  for (const auto& [text, want] : cases) {
    Captured c;
    // Starts from 6 so that a result of 2 proves unknown text sets Info rather than leaving the
    // level unchanged. Names match in all lower or all upper case, so "Warn" falls back to 2 as
    // well.
    c.log.SetOutputLevel(6);
    c.log.SetOutputLevelString(text);
    EXPECT_EQ(c.log.OutputLevel(), want) << text;
  }
}

TEST(Logger, PanicWritesThenThrows) {
  Captured c;
  c.log.SetFlags(FlagLevel);
  c.log.SetOutputLevel(LevelInfo);
  EXPECT_THROW(c.log.Panicf(Caller::Here(), "bad %d", 1), std::runtime_error);
  EXPECT_EQ(c.out->str(), "[PANIC]bad 1\n");
  c.out->clear();
  c.log.Stack(Caller::Here(), "where");
  // A prefix test: whatever Stack writes after its first line is not compared.
  EXPECT_EQ(c.out->str().rfind("[ERROR]where\n", 0), 0u);
}

// The statement runs in a child process, and the pattern is matched against that child's stderr,
// which is why the logger writes to descriptor 2.
TEST(Logger, FatalWritesThenExitsOne) {
  EXPECT_EXIT(
      {
        Logger l(std::make_shared<FdWriter>(2), "", FlagLevel);
        l.SetOutputLevel(LevelInfo);
        l.Fatalf(Caller::Here(), "gone %s", "now");
      },
      ::testing::ExitedWithCode(1), R"(\[FATAL\]gone now)");
}

// Each thread repeats its own letter 64 times, thread 3 writing "ddd...", so a line mixed from two
// threads fails either the pattern or the letter check. The pattern takes one digit and the
// letters a to h, so raising kThreads above 8 means widening it.
TEST(Logger, ConcurrentLinesNeverInterleave) {
  Captured c;
  c.log.SetOutputLevel(LevelInfo);
  c.log.SetFlags(FlagLevel);
  constexpr int kThreads = 8, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&c, t] {
      for (int i = 0; i < kLines; i++) c.log.Info(Caller::Here(), "thread", t, "line", i, std::string(64, 'a' + t));
    });
  // The joins must come before the text is read, because the threads hold a reference to c and are
  // still writing until then.
  for (auto& t : ts) t.join();
  std::istringstream in(c.out->str());
  std::string line;
  int n = 0;
  const std::regex re(R"(\[INFO\]thread (\d) line \d+ ([a-h]{64}))");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    EXPECT_EQ(m[2].str(), std::string(64, 'a' + std::stoi(m[1].str())));
    n++;
  }
  EXPECT_EQ(n, kThreads * kLines);
  EXPECT_EQ(c.log.Stat().n[LevelInfo], kThreads * kLines);
}

// Gives each test its own new directory, so files from another run cannot affect the line counts
// or the index.
class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rotate_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(RotateTest, NameCarriesDateAndUnpaddedIndex) {
  std::string name = RotateLogger::LogName("/d", "app-", ".log", 12);
  // The index follows the eight date digits with no separator, so index 12 gives "app-", the date,
  // "12" and ".log".
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(/d/app-\d{4}\d{2}\d{2}12\.log)"))) << name;
}

TEST_F(RotateTest, RotatesEveryHundredLinesOnceTheSizeIsReached) {
  Status st;
  auto r = RotateLogger::Open(dir_, "t", ".log", 1000, 0, LevelInfo, &st);
  ASSERT_TRUE(st.ok()) << st.message();
  Logger front(std::make_shared<StringWriter>(), "", FlagStd);
  front.SetRotateLogger(r);
  ASSERT_TRUE(front.RotateMode());
  // 250 lines of ~40 bytes: the size is passed early, but files change only
  // at lines 100 and 200.
  for (int i = 0; i < 250; i++) front.Info(Caller::Here(), "line", i);
  front.Debug(Caller::Here(), "below the threshold");
  EXPECT_EQ(r->idx(), 2);
  auto lines = [&](int64_t idx) {
    std::ifstream f(RotateLogger::LogName(dir_, "t", ".log", idx));
    int n = 0;
    for (std::string l; std::getline(f, l);) n++;
    return n;
  };
  EXPECT_EQ(lines(0), 99);
  EXPECT_EQ(lines(1), 100);
  EXPECT_EQ(lines(2), 51);
  struct stat sb;  // 0600 whatever the umask: a log names paths and archives
  ASSERT_EQ(stat(RotateLogger::LogName(dir_, "t", ".log", 1).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 077, 0u);
  front.SetOutputLevel(LevelError);
  EXPECT_EQ(r->inner().OutputLevel(), LevelError);
  front.Close();
  EXPECT_FALSE(r->inner().Output("", LevelError, Caller::Here(), "after close").ok());
}

}  // namespace

// The fixed-name file: rotated before the line that finds it full, `keep`
// files in all, each created 0600 whatever the umask.
TEST_F(RotateTest, FixedNameRotatesBySizeAndKeepsTheNewest) {
  const std::string path = dir_ + "/run.log";
  const mode_t old_mask = umask(0);
  Status st;
  auto r = RotateLogger::OpenFile(path, 200, 3, LevelInfo, &st);
  umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.message();
  // Lines of about 50 bytes: four fill a file, the fifth starts the next.
  for (int i = 0; i < 20; i++) {
    const std::string line = "line " + std::to_string(i) + std::string(20, 'x');
    EXPECT_TRUE(r->Output("", LevelInfo, Caller{}, line).ok());
  }
  EXPECT_TRUE(r->Output("", LevelDebug, Caller{}, "below the threshold").ok());
  r->Close();
  auto text = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };
  for (const std::string& p : {path, path + ".1", path + ".2"}) {
    struct stat sb;
    ASSERT_EQ(lstat(p.c_str(), &sb), 0) << p;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << p;
    EXPECT_LE(sb.st_size, 200 + 60) << p;  // past the size by one line at most
  }
  struct stat sb;
  EXPECT_NE(lstat((path + ".3").c_str(), &sb), 0);
  EXPECT_NE(text(path).find("line 19x"), std::string::npos);
  EXPECT_NE(text(path + ".2").find("line 8x"), std::string::npos) << text(path + ".2");
  EXPECT_EQ(text(path + ".2").find("line 7x"), std::string::npos);
  EXPECT_EQ(text(path).find("below"), std::string::npos);

  // A file left full by an earlier run is rotated before the first line.
  r = RotateLogger::OpenFile(path, 200, 3, LevelInfo, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(r->Output("", LevelInfo, Caller{}, "next run").ok());
  r->Close();
  EXPECT_NE(text(path + ".1").find("line 19x"), std::string::npos);
  EXPECT_EQ(text(path).find("line"), std::string::npos) << text(path);
}

// Two runs logging into one file (two loggers here): the one that finds its
// file already rotated by the other follows it to the new file instead of
// rotating a second time.
TEST_F(RotateTest, FixedNameSharedByTwoRunsRotatesOnce) {
  const std::string path = dir_ + "/shared.log";
  Status st;
  auto a = RotateLogger::OpenFile(path, 100, 5, LevelInfo, &st);
  ASSERT_TRUE(st.ok());
  auto b = RotateLogger::OpenFile(path, 100, 5, LevelInfo, &st);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(a->Output("", LevelInfo, Caller{}, "a1 " + std::string(80, 'a')).ok());
  EXPECT_TRUE(a->Output("", LevelInfo, Caller{}, "a2").ok());  // the file is full: a rotates
  EXPECT_TRUE(b->Output("", LevelInfo, Caller{}, "b1").ok());  // b's file is path.1 now, and full
  a->Close();
  b->Close();
  struct stat sb;
  EXPECT_NE(lstat((path + ".2").c_str(), &sb), 0) << "rotated twice";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("]a2\n"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("]b1\n"), std::string::npos) << ss.str();
}

TEST_F(RotateTest, FixedNameRefusesALinkAndWhatIsNoFile) {
  ASSERT_EQ(symlink("/etc/passwd", (dir_ + "/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log", "missing/x.log"}) {
    Status st;
    EXPECT_EQ(RotateLogger::OpenFile(dir_ + "/" + name, 100, 2, LevelInfo, &st), nullptr) << name;
    EXPECT_NE(st.message().find("open " + dir_ + "/" + name + ": "), std::string::npos) << st.message();
  }
}

// The copy has its own threshold: a terminal quieted to errors still lets
// info lines reach the file, and nothing below the file's threshold is formatted.
TEST_F(RotateTest, CopyKeepsItsOwnThreshold) {
  const std::string path = dir_ + "/copy.log";
  Status st;
  auto file = RotateLogger::OpenFile(path, 1 << 20, 2, LevelInfo, &st);
  ASSERT_TRUE(st.ok());
  Captured c;
  c.log.SetOutputLevel(LevelError);
  c.log.SetCopy(file, LevelInfo);
  EXPECT_TRUE(c.log.Enabled(LevelInfo));
  EXPECT_FALSE(c.log.Enabled(LevelDebug));
  c.log.Info(Caller::Here(), "to the file only");
  c.log.Error(Caller::Here(), "to both");
  c.log.SetStatusLine("status");
  c.log.EndStatusLine(false);
  file->Close();
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_TRUE(std::regex_match(ss.str(), std::regex(kStamp + R"(\[INFO\]to the file only\n)" + kStamp +
                                                     R"(\[ERROR\]to both\n)")))
      << ss.str();
  EXPECT_EQ(c.out->str().find("to the file only"), std::string::npos);
  EXPECT_NE(c.out->str().find("[ERROR]to both"), std::string::npos);
}

}  // namespace ostrel::logext
