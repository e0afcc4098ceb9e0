#include "service/proxy_request.h"

#include <chrono>
#include <limits>
#include <optional>

#include "log/logext.h"
#include "service/endpoint.h"
#include "service/signature.h"
#include "service/signed_url.h"
#include "service/user_agent.h"

namespace ostrel {
namespace {

// The https URL of `path` on the vault host `host`: the name the certificate
// must carry, and the proxy's port.
Status HttpsURL(const Config& cfg, const std::string& host, const std::string& path,
                std::string* url) {
  std::string name;
  // The name is checked before *url is written, so a failure leaves *url as it was.
  if (Status st = TLSHostName(host, &name); !st.ok()) return st;
  *url = "https://" + JoinHostPort(name, ProxyPort(cfg)) + path;
  return Status::OK();
}

}  // namespace

Status ProxyPath(const Config& cfg, const ProxyTarget& t, std::string* path,
                 std::string* signature) {
  // With an empty archive the signed resource keeps its last slash: vault "v" signs as "/v/".
  if (Status st = SignatureProxy(t.method, "", "", t.content_type, "/" + t.vault + "/" + t.archive,
                                 cfg.PrivateKey, nullptr, signature);
      !st.ok()) {
    return st;
  }
  std::optional<QueryValues> signed_query;  // the target's query and the signature's
  if (t.signed_url) {
    // The target is const, so the signature's parameters are merged into a copy of its query.
    signed_query = t.query;
    signed_query->merge(SignedUrlQuery(cfg, *signature, t.expires_at));
  }
  const QueryValues& query = signed_query ? *signed_query : t.query;
  *path = "/" + PathEscape(t.archive);
  if (!query.empty()) path->append("?").append(EncodeQuery(query));
  return Status::OK();
}

Status NewProxyRequest(const Config& cfg, const ProxyTarget& t, HttpRequest* req,
                       ProxyStep* failed) {
  *failed = ProxyStep::kSign;
  // *failed names each step before it runs, so an early return only has to pass on the status.
  std::string path, signature;
  if (Status st = ProxyPath(cfg, t, &path, &signature); !st.ok()) return st;
  *failed = ProxyStep::kHost;
  std::string host, tls_url;
  if (Status st = QuarnHostByVault(t.vault, cfg, &host); !st.ok()) return st;
  const bool tls = ProxyOverTLS(cfg);
  // Made before the address is looked up, so a host name TLS cannot verify is reported as kHost
  // and QueryProxyAddr is not called.
  if (tls) {
    if (Status st = HttpsURL(cfg, host, path, &tls_url); !st.ok()) return st;
  }
  *failed = ProxyStep::kAddress;
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) return st;
  *failed = ProxyStep::kNone;

  // *req is written only from here, once every step that can fail has succeeded.
  req->method = t.method;
  if (tls) {
    req->url = std::move(tls_url);
    req->connect_to = JoinHostPort(addr, port);
  } else {
    req->url = "http://" + JoinHostPort(addr, port) + path;
  }
  req->host = host;
  req->ca_file = cfg.CaFile;
  if (t.user_agent) req->headers.Add("User-Agent", UserAgent());
  if (t.auth_header) {
    req->headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));
  }
  return Status::OK();
}

Status NewLoggedProxyRequest(const Config& cfg, const ProxyTarget& t, const ProxyLogTexts& texts,
                             HttpRequest* req) {
  ProxyStep step = ProxyStep::kNone;
  Status st = NewProxyRequest(cfg, t, req, &step);
  if (st.ok()) return st;
  const char* text = step == ProxyStep::kSign   ? texts.sign
                     : step == ProxyStep::kHost ? texts.host
                                                : texts.address;
  // Logged as a line of operands (Sprintln): a text goes before the error
  // with a blank between them, an empty one leaves the error alone.
  if (text != nullptr && *text == '\0') {
    LOG_ERROR(st.message());
  } else if (text != nullptr) {
    LOG_ERROR(text, st.message());
  }
  return st;
}

Status TLSProxyURL(const Config& cfg, const std::string& vault, const std::string& path,
                   std::string* url) {
  std::string host;
  if (Status st = QuarnHostByVault(vault, cfg, &host); !st.ok()) return st;
  return HttpsURL(cfg, host, path, url);
}

ProxyTarget ArchiveListPage(const std::string& vault, int64_t limit, const std::string& marker,
                            const std::string& prefix) {
  ProxyTarget t;
  t.method = "POST";
  t.vault = vault;
  t.query = {{"Limit", std::to_string(limit)}, {"Marker", marker}, {"Prefix", prefix}, {"list", ""}};
  return t;
}

ProxyTarget ArchiveDownload(const char* method, const std::string& vault,
                            const std::string& archive, bool signed_url, int64_t expires,
                            bool auth_header) {
  ProxyTarget t;
  t.method = method;
  t.vault = vault;
  t.archive = archive;
  t.auth_header = auth_header;
  t.signed_url = signed_url;
  // A lifetime of zero or less leaves expires_at at 0, which means no Expires. Otherwise a clock
  // at 1000 and a lifetime of 60 give 1060.
  if (signed_url && expires > 0) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Kept from overflowing: a lifetime past the largest time is for ever.
    t.expires_at = expires > std::numeric_limits<int64_t>::max() - now
                       ? std::numeric_limits<int64_t>::max()
                       : now + expires;
  }
  return t;
}

}  // namespace ostrel
