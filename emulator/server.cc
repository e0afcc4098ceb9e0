#include "emulator/server.h"

#include <exception>

#include "emulator/control_api.h"
#include "emulator/exchange.h"
#include "emulator/management_api.h"
#include "emulator/proxy_api.h"
#include "service/replies.h"

namespace ostrel::emu {
namespace {

// Every path, line breaks included (an archive name may hold any byte).
constexpr const char* kAnyPath = "[\\s\\S]*";

void OnException(const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
  std::string what = "internal error";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what += std::string(": ") + e.what();
  } catch (...) {
  }
  ProxyMessage m;
  m.RetCode = 500;
  m.ErrMsg = what;
  res.status = 500;
  res.set_content(ReplyJSON(m), "application/json");
}

}  // namespace

Server::Server(Options options)
    : state_(std::move(options)),
      api_(state_.options().io_timeout_sec, state_.options().keep_alive_sec,
           TlsFiles{state_.options().tls_cert, state_.options().tls_key}),
      proxy_(state_.options().io_timeout_sec, state_.options().keep_alive_sec,
             TlsFiles{state_.options().tls_cert, state_.options().tls_key}) {
  auto api_plain = [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind(kControlPrefix, 0) == 0) return ServeControl(state_, req, res, nullptr);
    ServeManagement(state_, req, res, nullptr);
  };
  auto api_body = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    if (req.path.rfind(kControlPrefix, 0) == 0) return ServeControl(state_, req, res, &reader);
    ServeManagement(state_, req, res, &reader);
  };
  // Requests the library expects no body of (no Content-Length, not
  // chunked) go to the plain handlers.
  // Every reply but the control endpoint's goes out over the wide-area link:
  // the latency before its first byte, and its body (a streamed one paces
  // itself as it goes) at the connection's rate.
  auto over_link = [this](const httplib::Request& req, httplib::Response& res) {
    Link& link = state_.link();
    if (!link.shaped() || req.path.rfind(kControlPrefix, 0) == 0) return;
    if (link.BeforeReply(req.remote_addr, req.remote_port, req.local_port)) {
      link.Sent(req.remote_addr, req.remote_port, req.local_port, res.body.size());
    }
  };
  httplib::Server& api = api_.http();
  api.set_post_routing_handler(over_link);
  api.Get(kAnyPath, api_plain);
  api.Post(kAnyPath, api_body);
  api.Post(kAnyPath, api_plain);
  api.Delete(kAnyPath, api_body);
  api.Delete(kAnyPath, api_plain);
  api.set_exception_handler(OnException);

  auto proxy_plain = [this](const httplib::Request& req, httplib::Response& res) {
    ServeProxy(state_, req, res, nullptr);
  };
  auto proxy_body = [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    ServeProxy(state_, req, res, &reader);
  };
  httplib::Server& proxy = proxy_.http();
  proxy.set_post_routing_handler(over_link);
  proxy.Get(kAnyPath, proxy_plain);
  proxy.Post(kAnyPath, proxy_body);
  proxy.Post(kAnyPath, proxy_plain);
  proxy.Put(kAnyPath, proxy_body);
  proxy.Put(kAnyPath, proxy_plain);
  proxy.Delete(kAnyPath, proxy_body);
  proxy.Delete(kAnyPath, proxy_plain);
  proxy.set_exception_handler(OnException);
  // Requests the library refuses before any handler runs (a malformed
  // request line or Range header) still get a session id, a JSON reason
  // and an entry in the request log.
  proxy.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
    if (res.has_header("X-SessionId")) return httplib::Server::HandlerResponse::Unhandled;
    const_cast<httplib::Request&>(req).ranges.clear();
    RequestRecord rec;
    ClassifyProxyRequest(req, &rec);
    RecordConnection(req, &rec);
    rec.status = res.status;
    rec.finished = true;
    const int64_t seq = state_.log().Begin(rec);
    ProxyMessage m;
    m.RetCode = res.status;
    m.ErrMsg = res.status == 416 ? "malformed Range header" : "malformed request";
    m.SessionId = state_.SessionId(seq);
    state_.log().Update(seq, [&](RequestRecord& r) { r.session_id = m.SessionId; });
    res.set_header("X-SessionId", m.SessionId);
    res.set_content(ReplyJSON(m), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
}

Server::~Server() { Stop(); }

Status Server::Start() {
  if (started_) return Status::Error("the emulator was started already");
  if (state_.options().data_dir.empty()) return Status::Error("no data directory given");
  Status st = state_.storage().Open();
  if (!st.ok()) return st;
  st = api_.Bind(state_.options().host, state_.options().api_port);
  if (st.ok()) st = proxy_.Bind(state_.options().host, state_.options().proxy_port);
  if (!st.ok()) return st;
  state_.ResetStop();
  api_.Start();
  proxy_.Start();
  started_ = true;
  return Status::OK();
}

void Server::Stop() {
  if (!started_) return;
  started_ = false;
  state_.SignalStop();
  api_.Stop();
  proxy_.Stop();
}

}  // namespace ostrel::emu
