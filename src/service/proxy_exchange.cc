#include "service/proxy_exchange.h"

#include <chrono>
#include <memory>

#include "log/logext.h"

namespace ostrel {

Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const char* dns_error,
                     const char* send_error, HttpResponse* resp) {
  HttpRequest req;
  if (Status st = NewLoggedProxyRequest(cfg, target, {"auth failed: ", "", dns_error}, &req);
      !st.ok()) {
    return st;
  }
  LOG_DEBUG(req.url);
  std::unique_ptr<HttpClient> client = NewTimeoutClient(
      std::chrono::seconds(5), std::chrono::seconds(300), std::chrono::seconds(300));
  if (Status st = client->Do(req, resp); !st.ok()) {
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
