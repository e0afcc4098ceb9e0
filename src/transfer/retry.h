// How the transfers read a failure: the status number their reports and log
// lines print, whether another attempt may help, and where a failure reply's
// body goes.
#pragma once

#include <string>

#include "base/status.h"

namespace ostrel {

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
