#include "transfer/retry.h"

#include "base/term_text.h"
#include "log/logext.h"

namespace ostrel {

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
