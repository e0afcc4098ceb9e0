/*
 * Builds a request for a proxy target and sends it through the shared client, filling the caller's
 * response. A build failure is logged according to the step NewProxyRequest reports, a send
 * failure with the caller's text.
 */
#include "commands/proxy_exchange.h"

#include <chrono>
#include <memory>

#include "log/logext.h"

namespace ostrel {

Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const char* dns_error,
                     const char* send_error, HttpResponse* resp) {
  HttpRequest req;
  ProxyStep step;
  if (Status st = NewProxyRequest(cfg, target, &req, &step); !st.ok()) {
    if (step == ProxyStep::kSign) LOG_ERROR("auth failed: ", st);
    if (step == ProxyStep::kHost) LOG_ERROR(st);
    if (step == ProxyStep::kAddress) LOG_ERROR(dns_error, st);
    return st;
  }
  LOG_DEBUG(req.url);
  req.limits = TimeoutLimits(std::chrono::seconds(5), std::chrono::seconds(300),
                             std::chrono::seconds(300));
  if (Status st = SharedClient().Do(req, resp); !st.ok()) {
    // A null send_error means the status is logged alone.
    if (send_error != nullptr) {
      LOG_ERROR(send_error, st);
    } else {
      LOG_ERROR(st);
    }
    return st;
  }
  return Status::OK();
}

}  // namespace ostrel
