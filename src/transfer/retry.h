// How the transfers read a failure: the status number their reports and log
// lines print, whether another attempt may help (one row per transfer in the
// table below), and where a failure reply's body goes.
#pragma once

#include <span>
#include <string>

#include "base/status.h"

namespace ostrel {

// The transfers that try again, one row each in RetryPolicies().
enum class Retried {
  kPut,           // the single-request upload (putWithRetry)
  kMput,          // the multipart upload (mputWithRetry)
  kMdownload,     // the multipart download's blocks (FetchBlocks)
  kRepoRead,      // a snapshot repository's manifest or data archive, read whole
  kRepoRequest,   // a repository's small requests: a listing page, a delete
};

// How a transfer tries again. The loop that reads it is RunAttempts
// (transfer/retry_wait.h): a new policy is a new row, not a new loop.
struct RetryPolicy {
  enum class Wait {
    kBackoff,  // RetryWait: jittered, logged at warn level, ended by a signal
    kQuiet,    // 0.2 s, then twice as long each time, nothing logged
  };
  Retried transfer;
  int attempts;  // at most, the first one included
  // A 408 (Request Timeout) reply is retried; the single-request upload
  // would send the whole file again, so it does not.
  bool timeout_reply;
  Wait wait;
  // A reply of this status to an attempt that continued a recorded upload
  // means the service no longer knows the upload: the record is dropped
  // once and a new upload starts at once (0: no such rule).
  int unknown_upload_status;
};

// Every row, in Retried's order.
std::span<const RetryPolicy> RetryPolicies();
const RetryPolicy& RetryPolicyOf(Retried transfer);

// Whether `policy` makes another attempt after `err`: Retryable(err,
// policy.timeout_reply). The attempts left are the loop's business.
bool Retryable(const RetryPolicy& policy, const Status& err);

// The status number of a failure as the block reports (ErrInfo, ErrorInfo)
// and the log lines carry it: the HTTP status of an unexpected reply; 600
// when the request got no usable reply, could not be made, or another run
// holds the archive lock; -1 for a local failure. 0 for OK.
int FailureStatus(const Status& err);

// Whether another attempt, started at once, may succeed where `err` failed:
// no usable reply, the archive lock held by another run, a reply of 500 to
// 599 (never a request that cannot be made), and a 408 (Request Timeout) reply unless `timeout_reply` is false
// (the single-request upload, which would send the whole file again).
bool Retryable(const Status& err, bool timeout_reply = true);

// Whether a failure reply says every other file of the run would fail the
// same way: the service refuses the credentials (401, 403), or the vault
// does not exist (404 to a request that only the vault's absence can fail
// so, `vault_only`: the listing, the single PUT and the multipart init,
// which name no archive that must exist).
bool RefusesEveryFile(const Status& err, bool vault_only);

// Logs a failure reply's body for the user at info level, as one line of
// its own escaped for a terminal (the service's bytes, never terminal
// commands or line breaks): never on standard output under --quiet, never
// glued to the next line. Nothing for an empty body.
void LogFailureBody(const std::string& body);

}  // namespace ostrel
