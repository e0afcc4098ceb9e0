#include "local/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "local/transfer_progress.h"
#include "string_writer.h"

namespace ostrel {
namespace {

std::string Frame(int width, int bar, const std::string& pct) {
  return std::string(width, '\r') + std::string(bar, '=') + ">" + pct;
}

// A source that hands out `data` in pieces of at most `step` bytes, then an
// optional error instead of the end.
class FakeSource : public BodyReader {
 public:
  FakeSource(std::string data, size_t step, Status end = Status::OK())
      : data_(std::move(data)), step_(step), end_(std::move(end)) {}
  Status Read(char* buf, size_t n, size_t* got) override {
    ++calls;
    *got = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, *got, buf);
    pos_ += *got;
    if (*got == 0) return end_;
    return Status::OK();
  }
  int calls = 0;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
  Status end_;
};

// What a counted stream adds to its run's progress (the status line's and
// the summary's count).
struct RunCount {
  TransferProgress run;
  FileProgress file{&run};
  int64_t moved() const { return run.Get().bytes_moved; }
};

// consoleW set for a test, restored after.
class WidthTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = consoleW.load(); }
  void TearDown() override { consoleW = saved_; }
  int64_t saved_ = 0;
};

// The frame a meter draws at `width` columns once `readn` of `total` bytes
// went through it.
std::string DrawnFrame(int64_t readn, int64_t total, int64_t width) {
  consoleW = width;
  StringWriter out;
  ProgressMeter meter(total, /*show=*/true, &out);
  meter.Add(readn, /*final=*/true);
  return out.str();
}

TEST_F(WidthTest, FrameAsDrawn) {
  EXPECT_EQ(DrawnFrame(50, 100, 80), Frame(80, 36, "[50.0%]"));
  EXPECT_EQ(DrawnFrame(100, 100, 80), Frame(80, 71, "[100.0%]"));
  EXPECT_EQ(DrawnFrame(100, 100, 80).size() - 80, 80u);  // the line fills the terminal
  EXPECT_EQ(DrawnFrame(33, 100, 80), Frame(80, 23, "[33.0%]"));  // 33 * 72 / 100
  EXPECT_EQ(DrawnFrame(1, 3, 80), Frame(80, 24, "[33.0%]"));  // fraction dropped; 1 * 72 / 3
  EXPECT_EQ(DrawnFrame(0, 100, 80), Frame(80, 0, "[0.0%]"));
  EXPECT_EQ(DrawnFrame(1234, -1, 10), std::string(10, '\r') + ">[1234 bytes]");
  if (!isatty(STDOUT_FILENO)) {
    EXPECT_EQ(DrawnFrame(50, 100, 0), ">[50.0%]");  // no terminal: no bar
  }
}

TEST_F(WidthTest, ReaderDrawsAfterReads) {
  consoleW = 80;
  FakeSource src(std::string(100, 'x'), 50);
  StringWriter out;
  CountedReader r(&src, 100, true, &out);
  RunCount count;
  r.CountInto(&count.file);
  char buf[64];
  size_t got = 0;
  ASSERT_TRUE(r.Read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 50u);
  EXPECT_EQ(out.str(), Frame(80, 36, "[50.0%]"));
  ASSERT_TRUE(r.Read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(out.str(), Frame(80, 36, "[50.0%]") + Frame(80, 71, "[100.0%]"));
  ASSERT_TRUE(r.Read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 0u);  // end of stream; the frame did not move, nothing redrawn
  EXPECT_EQ(count.moved(), 100);
  EXPECT_EQ(out.str(), Frame(80, 36, "[50.0%]") + Frame(80, 71, "[100.0%]"));
  ASSERT_TRUE(r.Read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(src.calls, 3);  // the end is sticky
}

TEST_F(WidthTest, NothingToReadOrNothingToShow) {
  consoleW = 80;
  StringWriter out;
  FakeSource empty("abc", 3);
  CountedReader zero(&empty, 0, true, &out);
  char buf[8];
  size_t got = 9;
  ASSERT_TRUE(zero.Read(buf, sizeof buf, &got).ok());
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(empty.calls, 0);

  FakeSource src("abc", 2);
  CountedReader quiet(&src, 3, false, &out);
  RunCount count;
  quiet.CountInto(&count.file);
  while (quiet.Read(buf, sizeof buf, &got).ok() && got > 0) {
  }
  EXPECT_EQ(count.moved(), 3);
  EXPECT_EQ(out.str(), "");
}

TEST_F(WidthTest, SourceErrorIsStickyAndCounted) {
  consoleW = 80;
  StringWriter out;
  FakeSource src("abcd", 4, Status::Error("read f: Input/output error"));
  CountedReader r(&src, 10, true, &out);
  RunCount count;
  r.CountInto(&count.file);
  char buf[8];
  size_t got = 0;
  ASSERT_TRUE(r.Read(buf, sizeof buf, &got).ok());
  Status st = r.Read(buf, sizeof buf, &got);
  EXPECT_EQ(st.message(), "read f: Input/output error");
  EXPECT_EQ(r.Read(buf, sizeof buf, &got).message(), st.message());
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(src.calls, 2);
  EXPECT_EQ(count.moved(), 4);
}

TEST_F(WidthTest, WithoutTerminalOnlyThePercentage) {
  if (::isatty(STDOUT_FILENO)) GTEST_SKIP() << "standard output is a terminal";
  consoleW = 0;
  FakeSource src("abc", 1);
  StringWriter out;
  CountedReader r(&src, 3, true, &out);
  char buf[8];
  size_t got = 0;
  while (r.Read(buf, sizeof buf, &got).ok() && got > 0) {
  }
  EXPECT_EQ(out.str(), ">[33.0%]>[66.0%]>[100.0%]");
  EXPECT_EQ(consoleW.load(), 0);
}

// Thousands of small reads draw only the frames that differ, the last one
// being the full bar.
TEST_F(WidthTest, RedrawsOnlyWhenTheFrameMoves) {
  consoleW = 80;
  const size_t total = 1 << 20;
  FakeSource src(std::string(total, 'z'), 100);
  StringWriter out;
  CountedReader r(&src, total, true, &out);
  std::vector<char> buf(4096);
  size_t got = 0;
  int reads = 0;
  while (r.Read(buf.data(), buf.size(), &got).ok() && got > 0) ++reads;
  const std::string s = out.str();
  const auto frames = std::count(s.begin(), s.end(), '>');
  EXPECT_GT(reads, 10000);
  EXPECT_LE(frames, 100 + 72);  // a frame per percent and per bar step at most
  EXPECT_GE(frames, 100);
  EXPECT_TRUE(s.ends_with(Frame(80, 71, "[100.0%]")));
}

TEST_F(WidthTest, WriterCountsWhatTheSinkTook) {
  consoleW = 20;
  StringWriter sink, out;
  CountedWriter w(&sink, 4, true, &out);
  RunCount count;
  w.CountInto(&count.file);
  ASSERT_TRUE(w.Write("ab").ok());
  ASSERT_TRUE(w.Write("cd").ok());
  EXPECT_EQ(sink.str(), "abcd");
  EXPECT_EQ(count.moved(), 4);
  EXPECT_EQ(out.str(), Frame(20, 6, "[50.0%]") + Frame(20, 11, "[100.0%]"));

  class Broken : public Writer {
    Status Write(std::string_view) override { return Status::Error("write: No space left on device"); }
  } broken;
  CountedWriter bad(&broken, 4, false);
  RunCount nothing;
  bad.CountInto(&nothing.file);
  EXPECT_EQ(bad.Write("ab").message(), "write: No space left on device");
  EXPECT_EQ(nothing.moved(), 0);
}

}  // namespace
}  // namespace ostrel
