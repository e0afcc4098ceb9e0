#include "transfer/retry_wait.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "base/writer.h"
#include "log/logext.h"
#include "string_writer.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// Full jitter under a doubling ceiling: about half a second first, never
// above 30 s, and spread over the whole range (not bunched at an end).
TEST(RetryWaitTest, DelaysGrowToTheCapWithFullJitter) {
  RetryWait w(milliseconds(500), 42);
  EXPECT_EQ(w.Ceiling(1), milliseconds(1000));
  EXPECT_EQ(w.Ceiling(2), milliseconds(2000));
  EXPECT_EQ(w.Ceiling(5), milliseconds(16000));
  EXPECT_EQ(w.Ceiling(6), milliseconds(30000));
  EXPECT_EQ(w.Ceiling(99), milliseconds(30000));
  for (int n : {1, 3, 6, 50}) {
    int64_t lo = INT64_MAX, hi = 0, sum = 0;
    constexpr int kDraws = 4000;
    for (int i = 0; i < kDraws; ++i) {
      const int64_t d = w.Delay(n).count();
      ASSERT_GE(d, 0);
      ASSERT_LE(d, w.Ceiling(n).count());
      lo = std::min(lo, d);
      hi = std::max(hi, d);
      sum += d;
    }
    const int64_t c = w.Ceiling(n).count();
    EXPECT_LT(lo, c / 20) << n;
    EXPECT_GT(hi, c - c / 20) << n;
    EXPECT_NEAR(static_cast<double>(sum) / kDraws, c / 2.0, c * 0.05) << n;
  }
  // A small base (tests) grows the same way to the same cap.
  RetryWait fast(milliseconds(10), 1);
  EXPECT_EQ(fast.Ceiling(1), milliseconds(20));
  EXPECT_EQ(fast.Ceiling(20), milliseconds(30000));
}

TEST(RetryWaitTest, BaseFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t want;
  } cases[] = {{nullptr, 500}, {"", 500},      {"20", 20},  {"1", 1},     {"60000", 60000},
               {"0", 500},     {"-5", 500},    {"12x", 500}, {" 7", 500}, {"60001", 500},
               {"99999999999999999999", 500}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("OSTREL_RETRY_BASE_MS", c.value, 1);
    } else {
      ::unsetenv("OSTREL_RETRY_BASE_MS");
    }
    EXPECT_EQ(RetryWait::BaseFromEnvironment(), milliseconds(c.want)) << (c.value ? c.value : "unset");
  }
  ::unsetenv("OSTREL_RETRY_BASE_MS");
}

// Each wait is one warn line: what, the attempt, the reason, the delay.
TEST(RetryWaitTest, EachWaitIsLoggedOnALineOfItsOwn) {
  auto log = std::make_shared<StringWriter>();
  logext::Std().SetOutput(log);
  logext::Std().SetOutputLevel(logext::LevelInfo);
  RetryWait w(milliseconds(1), 7);
  EXPECT_TRUE(w.Wait("mput [f] as [v:a]", 3, 100, "StatusCode: 503"));
  logext::Std().SetOutput(std::make_shared<FdWriter>(2));
  const std::string text = log->str();
  const size_t at = text.find("[WARN]mput [f] as [v:a]: attempt 3 of 100 failed (StatusCode: 503), "
                              "next attempt in 0.00");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "s\n") << text;  // at most 8 ms: "0.00Ns"
}

}  // namespace
}  // namespace ostrel
