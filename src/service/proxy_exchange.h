// One request to the data proxy, from its target to its reply: built and
// signed (service/proxy_request.h), its URL logged at debug level, sent with
// its own limits, its failures logged with the caller's texts. The small
// requests of the transfers (the multipart start and finish, a listing
// page, the size probe, each block of a download), the repository's
// requests and the commands' listing and archive operations are each one
// ProxyExchange.
//
// Safe from any thread: it shares only the client it is given.
#pragma once

#include <functional>
#include <optional>

#include "base/status.h"
#include "config/config.h"
#include "service/http.h"
#include "service/proxy_request.h"

namespace ostrel {

// How one exchange goes beside its target.
struct ProxyCall {
  // What is logged when the request cannot be built (NewLoggedProxyRequest).
  ProxyLogTexts build_texts;
  // What is logged at error level when it cannot be sent: the text before
  // the error ("" the error alone); nullptr: nothing, the caller reports it.
  const char* send_error = nullptr;
  // The request's own limits; none: the client's.
  std::optional<HttpLimits> limits;
  // The client that sends it; nullptr: SharedClient(), whose connections
  // are kept alive. Not owned; outlives the call.
  HttpClient* client = nullptr;
  // Where the reply's body goes (default: captured in resp->body).
  HttpBodyTarget body;
  // The caller's own part of the request (a body, Content-Type), added
  // after it is built; empty: nothing more.
  std::function<void(HttpRequest*)> prepare;
};

// Builds `target` and sends it as `call` says. A failure to build or send
// is returned (and logged as `call` asks); otherwise OK with *resp holding
// the reply, whatever its status. `built` (when given) says whether the
// request was built, so that a failure is known to be the sending's.
Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const ProxyCall& call,
                     HttpResponse* resp, bool* built = nullptr);

// The listing's pages and the archive operations: `target` with the limits
// of a client of its own (connect within 5 s, at most 300 s of silence
// either way) on the shared client's kept-alive connections, so a listing's
// pages share one connection. A request that cannot be built is logged by
// the step that failed ("auth failed: ", the host's error alone,
// `dns_error` before a resolve failure); one that cannot be sent is logged
// after `send_error` (nullptr: the error alone).
Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const char* dns_error,
                     const char* send_error, HttpResponse* resp);

}  // namespace ostrel
