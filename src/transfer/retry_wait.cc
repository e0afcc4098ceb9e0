/*
 * Runs a transfer's attempts in turn and decides after each failure whether to try again and how
 * long to pause first. RunAttempts holds the loop; the policy sends a failure either through
 * Again, whose delay is drawn below a doubling ceiling, or through QuietWait. The status that ends
 * the loop is returned unchanged.
 */
#include "transfer/retry_wait.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "log/logext.h"
#include "transfer/interrupt.h"
#include "transfer/retry.h"

namespace ostrel {

using std::chrono::milliseconds;

RetryWait::RetryWait() : base_(BaseFromEnvironment()) {}

RetryWait::RetryWait(milliseconds base, uint64_t seed) : base_(base), seed_(seed) {}

milliseconds RetryWait::BaseFromEnvironment() {
  const char* text = std::getenv("OSTREL_RETRY_BASE_MS");
  if (text == nullptr || *text == '\0') return kDefaultBase;
  const std::string_view s(text);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // The whole text has to be the number: "500ms" leaves characters unread and falls back to the
  // default, as "0" does.
  if (ec != std::errc() || end != s.data() + s.size() || ms < 1 || ms > 60000) return kDefaultBase;
  return milliseconds(ms);
}

milliseconds RetryWait::Ceiling(int n) const {
  int64_t c = base_.count();
  // Stopping at the cap keeps a large n from overflowing: base 500 reaches 32000 at n = 6, is cut
  // to 30000 and doubles no further.
  for (int i = 0; i < n && c < kCap.count(); ++i) c *= 2;
  return std::min(milliseconds(c), kCap);
}

milliseconds RetryWait::Delay(int n) {
  if (!rng_) rng_.emplace(seed_ ? *seed_ : std::random_device{}());
  std::uniform_int_distribution<int64_t> pick(0, Ceiling(n).count());
  return milliseconds(pick(*rng_));
}

bool RetryWait::Wait(std::string_view what, int n, int limit, std::string_view reason) {
  const milliseconds d = Delay(n);
  LOG_WARNF("%s: attempt %d of %d failed (%s), next attempt in %s", std::string(what), n, limit,
            std::string(reason), Sprintf("%d.%03ds", d.count() / 1000, d.count() % 1000));
  return InterruptWatcher::SleepUnlessStopped(d);
}

bool RetryWait::Again(const std::function<std::string()>& what, int n, int limit,
                      const Status& err, bool timeout_reply) {
  if (n >= limit || !Retryable(err, timeout_reply)) return false;
  if (err.IsBusy()) return true;
  const std::string reason = err.IsReply()
                                 ? Sprintf("HTTP status %d: %s", err.http_status(), err.message())
                                 : "no reply: " + err.message();
  return Wait(what(), n, limit, reason);
}

void QuietWait(int n) {
  // n must be at least 1, since a negative shift is undefined. The pause goes 200 ms, 400 ms and
  // so on, and stays at 51.2 s from n = 9.
  std::this_thread::sleep_for(milliseconds(int64_t{200} << std::min(n - 1, 8)));
}

Status RunAttempts(const RetryPolicy& policy, const std::function<std::string()>& what,
                   const std::function<Status(int n)>& attempt,
                   const std::function<bool(const Status& err)>& restart_unknown) {
  RetryWait wait;
  for (int n = 1;; ++n) {
    Status err = attempt(n);
    if (err.ok()) return err;
    // restart_unknown runs before the limit is looked at, so the last attempt calls it too; when
    // it returns false the failure falls through to the ordinary rules.
    if (policy.unknown_upload_status != 0 && err.http_status() == policy.unknown_upload_status &&
        restart_unknown && restart_unknown(err)) {
      if (n >= policy.attempts) return err;
      continue;
    }
    if (policy.wait == RetryPolicy::Wait::kQuiet) {
      if (n >= policy.attempts || !Retryable(policy, err)) return err;
      QuietWait(n);
      continue;
    }
    if (!wait.Again(what, n, policy.attempts, err, policy.timeout_reply)) return err;
  }
}

}  // namespace ostrel
