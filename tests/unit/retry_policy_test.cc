#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/status.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"

namespace ostrel {
namespace {

// A failure by the number the reports print: 600 no reply, 700 the archive
// lock held by another run, 800 a request that cannot be made, -1 local,
// else a reply of that HTTP status.
Status FailureOf(int status) {
  if (status == 600) return Status::NoReply("no reply");
  if (status == 800) return Status::Unsendable("a line break in a header");
  if (status == 700) return Status::Busy("held");
  if (status < 0) return Status::Error("local");
  return Status::Reply(status, "reply");
}

// Each transfer's row: how many attempts, which failures another attempt
// follows and which end the transfer at once.
TEST(RetryPolicies, EachTransfersRow) {
  struct Row {
    Retried transfer;
    int attempts;
    std::vector<int> retried, final;
    int unknown_upload_status;
  };
  const std::vector<Row> rows = {
      {Retried::kPut, 3, {500, 503, 599, 600, 700}, {-1, 400, 403, 404, 408, 416, 499, 601, 800}, 0},
      {Retried::kMput, 100, {408, 500, 503, 599, 600, 700}, {-1, 400, 401, 403, 404, 499, 601, 800}, 404},
      {Retried::kMdownload, 10, {408, 500, 503, 599, 600, 700}, {-1, 400, 403, 404, 416, 499, 800}, 0},
      {Retried::kRepoRead, 5, {408, 500, 503, 600, 700}, {-1, 401, 403, 404, 800}, 0},
      {Retried::kRepoRequest, 3, {408, 500, 503, 600, 700}, {-1, 401, 403, 404, 800}, 0},
  };
  ASSERT_EQ(RetryPolicies().size(), rows.size());
  for (const Row& r : rows) {
    const RetryPolicy& p = RetryPolicyOf(r.transfer);
    SCOPED_TRACE(static_cast<int>(r.transfer));
    EXPECT_EQ(p.transfer, r.transfer);
    EXPECT_EQ(p.attempts, r.attempts);
    EXPECT_EQ(p.unknown_upload_status, r.unknown_upload_status);
    for (int s : r.retried) EXPECT_TRUE(Retryable(p, FailureOf(s))) << s;
    for (int s : r.final) EXPECT_FALSE(Retryable(p, FailureOf(s))) << s;
    EXPECT_FALSE(Retryable(p, Status::OK()));
  }
}

class RunAttemptsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("OSTREL_RETRY_BASE_MS", "1", 1); }
  void TearDown() override { ::unsetenv("OSTREL_RETRY_BASE_MS"); }
};

// The loop makes the row's attempts for a failure it retries, one for a
// failure it does not, and stops at the first success; it returns the last
// attempt's status.
TEST_F(RunAttemptsTest, AttemptsAsTheRowSays) {
  struct Case {
    Retried transfer;
    std::vector<int> replies;  // per attempt; 200 succeeds, the last one repeats
    int calls;
    int returned;
  };
  const std::vector<Case> cases = {
      {Retried::kPut, {503}, 3, 503},
      {Retried::kPut, {408}, 1, 408},
      {Retried::kPut, {600, 200}, 2, 200},
      {Retried::kMdownload, {408, 503, 200}, 3, 200},
      {Retried::kMdownload, {404}, 1, 404},
      {Retried::kRepoRequest, {503}, 3, 503},  // the quiet waits: 0.2 s, 0.4 s
      {Retried::kRepoRead, {-1}, 1, -1},
      {Retried::kMput, {800}, 1, -1},  // never made: not tried again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.transfer));
    int calls = 0;
    std::vector<int> seen;
    const Status st = RunAttempts(RetryPolicyOf(c.transfer), [] { return std::string("t"); },
                                  [&](int n) {
                                    seen.push_back(n);
                                    const int s = c.replies[std::min<size_t>(
                                        static_cast<size_t>(calls++), c.replies.size() - 1)];
                                    return s == 200 ? Status::OK() : FailureOf(s);
                                  });
    EXPECT_EQ(calls, c.calls);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i) + 1);
    if (c.returned == 200) {
      EXPECT_TRUE(st.ok());
    } else {
      EXPECT_EQ(st.ok() ? 0 : (st.IsReply() ? st.http_status() : -1), c.returned);
    }
  }
}

// The multipart upload's one special rule: a 404 to a continued upload is
// handed to the task, which drops the record once and starts again at once;
// a second 404 (the task declines) ends the transfer, since 404 is not
// retried. No other row hands a failure over.
TEST_F(RunAttemptsTest, UnknownUploadRestartsOnceWhereTheRowSaysSo) {
  int calls = 0, restarts = 0;
  const Status st = RunAttempts(
      RetryPolicyOf(Retried::kMput), [] { return std::string("t"); },
      [&](int) {
        ++calls;
        return FailureOf(404);
      },
      [&](const Status& err) {
        EXPECT_EQ(err.http_status(), 404);
        return ++restarts == 1;
      });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(restarts, 2);
  EXPECT_EQ(st.http_status(), 404);

  calls = restarts = 0;
  (void)RunAttempts(
      RetryPolicyOf(Retried::kMdownload), [] { return std::string("t"); },
      [&](int) {
        ++calls;
        return FailureOf(404);
      },
      [&](const Status&) { return ++restarts > 0; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(restarts, 0);
}

}  // namespace
}  // namespace ostrel
