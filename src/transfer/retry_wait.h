// RetryWait: the wait of a transfer between a failed attempt (a 5xx, a 408,
// no reply) and the next one, so that an outage of the service is ridden out
// instead of spending every attempt within milliseconds.
//
// Exponential backoff with full jitter: after the n-th failed attempt the
// wait is uniform in [0, min(cap, base * 2^n)], so it grows from about half
// a second (base 0.5 s) and doubles up to a ceiling of 30 s; the jitter
// keeps many clients that failed together from coming back together. The
// attempt limits of the callers stay what they were, so a download (10
// attempts) gives up after about two minutes of outage and an upload (100
// attempts) after much longer.
//
// The environment variable OSTREL_RETRY_BASE_MS (milliseconds, default 500)
// sets the base; tests lower it. Values that are not a whole number from 1
// to 60000 are ignored.
//
// Each wait is logged at warn level on a line of its own with what is
// retried, the attempt that failed, the reason and the delay. A wait ends
// early when a signal stops the run (transfer/interrupt.h): the caller then
// makes no further attempt.
//
// Thread safety: one RetryWait per retry loop (it keeps its own random
// source); different loops may wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/status.h"
#include "transfer/retry.h"

namespace ostrel {

class RetryWait {
 public:
  static constexpr std::chrono::milliseconds kDefaultBase{500};
  static constexpr std::chrono::milliseconds kCap{30000};

  // The base from OSTREL_RETRY_BASE_MS; a random seed.
  RetryWait();
  // For tests: a given base and seed.
  RetryWait(std::chrono::milliseconds base, uint64_t seed);

  // The base OSTREL_RETRY_BASE_MS names, or kDefaultBase.
  static std::chrono::milliseconds BaseFromEnvironment();

  // The ceiling of the wait after failed attempt `n` (from 1):
  // min(kCap, base * 2^n).
  std::chrono::milliseconds Ceiling(int n) const;
  // A wait after failed attempt `n`: uniform in [0, Ceiling(n)].
  std::chrono::milliseconds Delay(int n);

  // Logs "<what>: attempt <n> of <limit> failed (<reason>), next attempt
  // in <delay>" at warn level and waits Delay(n). False when a signal
  // stopped the run before or during the wait.
  bool Wait(std::string_view what, int n, int limit, std::string_view reason);

  // After failed attempt `n` (from 1) of `limit` with `err`: whether to make
  // another one. No when Retryable(err, timeout_reply) says no
  // (transfer/retry.h), when `n` reached `limit`, or when a signal stopped
  // the run during the wait. An archive lock held by another run (busy) is
  // tried again at once, as it always was; every other failure waits first
  // (Wait, with the failure's kind and text as the reason). `what` makes the
  // name the retry line gives the transfer: called only for that line, since
  // nearly every attempt succeeds.
  bool Again(const std::function<std::string()>& what, int n, int limit, const Status& err,
             bool timeout_reply = true);

 private:
  std::chrono::milliseconds base_;
  // Seeded at the first wait: most retry loops never wait, and a random seed
  // costs a system call per file of a run.
  std::optional<uint64_t> seed_;
  std::optional<std::mt19937_64> rng_;
};

// The quiet wait after failed attempt `n` (from 1): 0.2 s, then twice as
// long each time; nothing is logged.
void QuietWait(int n);

// The one attempt loop of the transfers: runs attempt(1), attempt(2), ...
// until one succeeds or `policy` (transfer/retry.h) makes no further one,
// and returns the last attempt's status. Between attempts it waits as the
// policy's row says: kBackoff is RetryWait::Again (`what` names the
// transfer on the retry line), kQuiet a short pause and no line. A failure
// of the policy's unknown-upload status is handed to `restart_unknown`
// (when there is one): true means it dropped the record and the next
// attempt starts a new upload at once, without a wait.
Status RunAttempts(const RetryPolicy& policy, const std::function<std::string()>& what,
                   const std::function<Status(int n)>& attempt,
                   const std::function<bool(const Status& err)>& restart_unknown = nullptr);

}  // namespace ostrel
