#include "service/proxy_exchange.h"

#include <chrono>
#include <memory>

#include "log/logext.h"

namespace ostrel {

Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const ProxyCall& call,
                     HttpResponse* resp, bool* built) {
  if (built != nullptr) *built = false;
  HttpRequest req;
  if (Status st = NewLoggedProxyRequest(cfg, target, call.build_texts, &req); !st.ok()) return st;
  if (built != nullptr) *built = true;
  // A signed URL carries its signature: the URL goes to the debug log only.
  LOG_DEBUG(req.url);
  if (call.prepare) call.prepare(&req);
  if (call.limits) req.limits = call.limits;
  HttpClient& client = call.client != nullptr ? *call.client : SharedClient();
  Status st = client.Do(req, resp, call.body);
  if (!st.ok() && call.send_error != nullptr) {
    // Logged as a line of operands (Sprintln), as NewLoggedProxyRequest does.
    if (*call.send_error == '\0') {
      LOG_ERROR(st);
    } else {
      LOG_ERROR(call.send_error, st);
    }
  }
  return st;
}

Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const char* dns_error,
                     const char* send_error, HttpResponse* resp) {
  ProxyCall call;
  call.build_texts = {"auth failed: ", "", dns_error};
  call.send_error = send_error != nullptr ? send_error : "";
  call.limits = TimeoutLimits(std::chrono::seconds(5), std::chrono::seconds(300),
                              std::chrono::seconds(300));
  return ProxyExchange(cfg, target, call, resp);
}

}  // namespace ostrel
