/*
 * Checks the rate limiter for readers and writers against a clock that moves only when told to, so
 * hours of limited traffic would take no real waiting and the timings are repeatable. Sources hand
 * out known bytes, the limiter sleeps on the fake clock, and each delivery is logged with its time
 * and running total. The log is then held against the token bucket's bound: a full bucket at once,
 * then the rate. Later tests cover error passing, piece size and one bucket shared by several
 * streams.
 */
#include "local/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "string_writer.h"

namespace ostrel {
namespace {

// Time stands still until someone sleeps.
class FakeClock : public RateClock {
 public:
  int64_t NowNanos() override { return now; }
  void SleepNanos(int64_t ns) override {
    // A zero or negative wait leaves time alone, so the clock can't run backwards.
    if (ns > 0) now += ns;
  }
  int64_t now = 1'000'000'000;
};

class MemSource : public BodyReader {
 public:
  // The end status is returned by every read past the data, with a count of 0; an OK status there
  // means a normal end of stream.
  MemSource(std::string data, Status end = Status::OK()) : data_(std::move(data)), end_(end) {}
  Status Read(char* buf, size_t n, size_t* got) override {
    *got = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, *got, buf);
    pos_ += *got;
    return *got == 0 ? end_ : Status::OK();
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  Status end_;
};

// Neighbouring bytes differ by 31, so a dropped or repeated byte shifts the rest and shows up in
// the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

struct Delivery {
  int64_t t_ns;
  int64_t bytes;  // cumulative
};

// The contract: over every stretch between two deliveries (and from the
// start), at most capacity + rate * t bytes.
void ExpectWithinContract(const std::vector<Delivery>& log, int64_t start_ns, double rate,
                          int64_t capacity) {
  // The start is entered as a delivery of 0 bytes; without it the opening burst would not be
  // measured.
  std::vector<Delivery> all = {{start_ns, 0}};
  all.insert(all.end(), log.begin(), log.end());
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = i + 1; j < all.size(); ++j) {
      const double t = (all[j].t_ns - all[i].t_ns) / 1e9;
      const int64_t passed = all[j].bytes - all[i].bytes;
      // With capacity and rate both 1000, deliveries half a second apart may differ by 1500 bytes
      // at most. The tiny addition absorbs floating-point rounding. A failure here leaves this
      // helper, not the calling test.
      ASSERT_LE(passed, capacity + rate * t + 1e-6) << "between deliveries " << i << " and " << j;
    }
  }
}

TEST(RateLimit, ThousandPerSecondOverTenThousandBytesTakesNineSeconds) {
  FakeClock clock;
  const int64_t start = clock.now;
  const std::string data = Pattern(10000);
  MemSource src(data);
  // Owns the limiter that r points to, so it has to live as long as r is used.
  std::unique_ptr<BodyReader> holder;
  BodyReader* r = LimitReader(&src, 1000, &holder, &clock);
  ASSERT_NE(r, &src);
  std::string got_all;
  std::vector<Delivery> log;
  char buf[4096];
  size_t got = 0;
  while (r->Read(buf, sizeof buf, &got).ok() && got > 0) {
    got_all.append(buf, got);
    log.push_back({clock.now, static_cast<int64_t>(got_all.size())});
  }
  EXPECT_EQ(got_all, data);
  // The bucket starts full with 1000 bytes, leaving 9000 to pass at 1000 per second.
  EXPECT_NEAR((clock.now - start) / 1e9, 9.0, 0.01);
  ExpectWithinContract(log, start, 1000, 1000);
  // The first second's worth passes at once.
  auto first_wait = std::find_if(log.begin(), log.end(), [&](const Delivery& d) { return d.t_ns > start; });
  ASSERT_NE(first_wait, log.end());
  // Entries before the first late one all carry the start time, so the last of them holds the size
  // of the opening burst.
  EXPECT_EQ(std::prev(first_wait)->bytes, 1000);
}

TEST(RateLimit, ZeroOrNegativeLimitMakesNoLimiter) {
  MemSource src("abc");
  StringWriter sink;
  for (int64_t limit : {0, -1}) {
    // The holders start out filled to show that a call without a limit empties them and returns
    // the source or sink itself.
    std::unique_ptr<BodyReader> rh = std::make_unique<MemSource>("x");
    std::unique_ptr<Writer> wh = std::make_unique<StringWriter>();
    EXPECT_EQ(LimitReader(&src, limit, &rh), &src);
    EXPECT_EQ(rh, nullptr);
    EXPECT_EQ(LimitWriter(&sink, limit, &wh), &sink);
    EXPECT_EQ(wh, nullptr);
  }
}

// Random read sizes, rates and idle pauses: the order and content stay, and
// the contract holds over every stretch.
TEST(RateLimit, ReaderAndWriterKeepTheContract) {
  // The fixed seed gives the same rounds on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    const int64_t limit = 1 + rng() % 5000;
    const std::string data = Pattern(1 + rng() % 30000);
    FakeClock clock;
    const int64_t start = clock.now;

    MemSource src(data);
    RateLimitedReader r(&src, limit, &clock);
    std::string read_back;
    std::vector<Delivery> rlog;
    std::vector<char> buf(1 + rng() % 9000);
    size_t got = 0;
    // The size asked for is at least 1, because a read of 0 bytes would look like the end and stop
    // the loop early.
    while (r.Read(buf.data(), 1 + rng() % buf.size(), &got).ok() && got > 0) {
      read_back.append(buf.data(), got);
      rlog.push_back({clock.now, static_cast<int64_t>(read_back.size())});
      // The pause comes after the delivery is logged, so it counts towards the next one. However
      // long it lasts, the bucket may save up no more than its capacity.
      if (rng() % 4 == 0) clock.now += rng() % 2'000'000'000;  // the consumer idles
    }
    ASSERT_EQ(read_back, data) << "limit " << limit;
    ExpectWithinContract(rlog, start, limit, limit);

    // The writer, fed in random pieces.
    class LoggingSink : public Writer {
     public:
      // Reads the clock as each piece arrives, after the limiter's wait; one large Write may reach
      // the sink as several pieces.
      explicit LoggingSink(FakeClock* c) : c_(c) {}
      Status Write(std::string_view d) override {
        s.append(d);
        log.push_back({c_->now, static_cast<int64_t>(s.size())});
        return Status::OK();
      }
      std::string s;
      std::vector<Delivery> log;

     private:
      FakeClock* c_;
    } sink(&clock);
    // The clock runs on from the reader's part, and the writer has a bucket of its own, so its
    // bound is measured from here.
    const int64_t wstart = clock.now;
    RateLimitedWriter w(&sink, limit, &clock);
    for (size_t pos = 0; pos < data.size();) {
      size_t n = std::min<size_t>(data.size() - pos, 1 + rng() % 7000);
      ASSERT_TRUE(w.Write(std::string_view(data).substr(pos, n)).ok());
      pos += n;
    }
    ASSERT_EQ(sink.s, data);
    ExpectWithinContract(sink.log, wstart, limit, limit);
  }
}

TEST(RateLimit, ErrorsPassUnchanged) {
  FakeClock clock;
  MemSource src("abcdef", Status::Error("read f: Input/output error"));
  RateLimitedReader r(&src, 2, &clock);
  char buf[16];
  size_t got = 0;
  std::string all;
  Status st;
  while ((st = r.Read(buf, sizeof buf, &got)).ok()) all.append(buf, got);
  // The bytes before the error arrive in full, though the limit of 2 splits them over several
  // reads.
  EXPECT_EQ(all, "abcdef");
  EXPECT_EQ(st.message(), "read f: Input/output error");

  class Full : public Writer {
    Status Write(std::string_view) override { return Status::Error("write: No space left on device"); }
  } full;
  RateLimitedWriter w(&full, 100, &clock);
  EXPECT_EQ(w.Write("xyz").message(), "write: No space left on device");
}

TEST(RateLimit, PiecesAreAnEighthOfASecond) {
  FakeClock clock;
  EXPECT_EQ(TokenBucket(1000, 1000, &clock).Chunk(), 125);
  EXPECT_EQ(TokenBucket(1, 1, &clock).Chunk(), 1);
  // An eighth of 5 is below 1, so the piece is raised to one byte; a piece of 0 would never make
  // progress.
  EXPECT_EQ(TokenBucket(5, 5, &clock).Chunk(), 1);
  EXPECT_EQ(TokenBucket(1e9, 1000000000, &clock).Chunk(), 125000000);
}

// A run's limit holds for all its transfers together: two streams through
// one run bucket take as long as one stream of both their bytes, where two
// buckets of their own would take half that.
TEST(RateLimit, RunLimitIsSharedByEveryStream) {
  EXPECT_EQ(RunLimit(0), nullptr);
  EXPECT_EQ(RunLimit(-1), nullptr);
  FakeClock clock;
  const int64_t start = clock.now;
  // The streams borrow this bucket, so it must outlive them; being declared before their holders,
  // it is destroyed after them.
  std::unique_ptr<TokenBucket> run = RunLimit(1000, &clock);
  ASSERT_NE(run, nullptr);
  MemSource a(Pattern(5000)), b(Pattern(5000));
  std::unique_ptr<BodyReader> ha, hb;
  BodyReader* ra = LimitReader(&a, run.get(), 0, &ha);
  BodyReader* rb = LimitReader(&b, run.get(), 999999, &hb);  // the run's bucket wins
  char buf[4096];
  int64_t total = 0;
  // Reads the two streams in turn and stops after a round in which neither gave bytes. Both draw
  // on the same tokens, so the time depends on their total.
  for (bool more = true; more;) {
    more = false;
    for (BodyReader* r : {ra, rb}) {
      size_t got = 0;
      ASSERT_TRUE(r->Read(buf, sizeof buf, &got).ok());
      total += static_cast<int64_t>(got);
      more = more || got > 0;
    }
  }
  EXPECT_EQ(total, 10000);
  // 10000 bytes less the 500 the bucket starts with, at 1000 per second.
  EXPECT_NEAR((clock.now - start) / 1e9, 9.5, 0.01);

  // Without a run bucket each stream has its own limit, as before.
  MemSource c(Pattern(100));
  std::unique_ptr<BodyReader> hc;
  EXPECT_EQ(LimitReader(&c, nullptr, 0, &hc), &c);
}

}  // namespace
}  // namespace ostrel
