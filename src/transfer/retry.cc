#include "transfer/retry.h"

#include <iterator>

#include "base/term_text.h"
#include "log/logext.h"

namespace ostrel {
namespace {

using Wait = RetryPolicy::Wait;

constexpr RetryPolicy kPolicies[] = {
    // transfer               attempts  408    wait            unknown upload
    {Retried::kPut,           3,        false, Wait::kBackoff, 0},
    {Retried::kMput,          100,      true,  Wait::kBackoff, 404},
    {Retried::kMdownload,     10,       true,  Wait::kBackoff, 0},
    {Retried::kRepoRead,      5,        true,  Wait::kBackoff, 0},
    {Retried::kRepoRequest,   3,        true,  Wait::kQuiet,   0},
};

constexpr bool InEnumOrder() {
  for (size_t i = 0; i < std::size(kPolicies); ++i) {
    if (static_cast<size_t>(kPolicies[i].transfer) != i) return false;
  }
  return true;
}
static_assert(InEnumOrder(), "one row per Retried value, in its order");

}  // namespace

std::span<const RetryPolicy> RetryPolicies() { return kPolicies; }

const RetryPolicy& RetryPolicyOf(Retried transfer) {
  return kPolicies[static_cast<size_t>(transfer)];
}

bool Retryable(const RetryPolicy& policy, const Status& err) {
  return Retryable(err, policy.timeout_reply);
}

int FailureStatus(const Status& err) {
  if (err.ok()) return 0;
  if (err.IsReply()) return err.http_status();
  // A request that could not be made is reported as one that got no reply.
  if (err.IsNoReply() || err.IsBusy() || err.IsUnsendable()) return 600;
  return -1;
}

bool Retryable(const Status& err, bool timeout_reply) {
  if (err.IsNoReply() || err.IsBusy()) return true;
  if (!err.IsReply()) return false;
  const int s = err.http_status();
  return (s >= 500 && s <= 599) || (s == 408 && timeout_reply);
}

bool RefusesEveryFile(const Status& err, bool vault_only) {
  if (!err.IsReply()) return false;
  const int s = err.http_status();
  return s == 401 || s == 403 || (s == 404 && vault_only);
}

void LogFailureBody(const std::string& body) {
  if (body.empty()) return;
  LOG_INFO(TermSafe(body));
}

}  // namespace ostrel
