// The one place that makes a signed request to the data proxy: sign the
// request, find the vault's host (sent as Host) and the proxy's address
// (where it connects), make the URL, add User-Agent and Authorization. Every
// proxy request of the tool (single and multipart uploads, both downloads and
// the size probe, listing, activate and delete) is built here; the callers
// add their own body, Range, Content-Type and limits, and keep their own log
// texts: a failure names the step that failed, and NewLoggedProxyRequest
// logs it with the caller's text for that step.
//
// Pure apart from the process-wide DNS cache; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "base/urlencode.h"
#include "config/config.h"
#include "service/http.h"

namespace ostrel {

// What a proxy request addresses and how its signature travels.
struct ProxyTarget {
  std::string method;   // sent, and signed
  std::string vault;
  // The archive; empty addresses the vault itself (the listing). The signed
  // resource is "/" + vault + "/" + archive (unescaped), the URL's path "/" +
  // PathEscape(archive).
  std::string archive;
  std::string content_type;  // signed only: the caller sends Content-Type as it needs
  QueryValues query;         // the request's own query parameters
  // "Authorization: Varkel <pub>:<sig>".
  bool auth_header = true;
  // A signed URL: VarkelPublicKey, Signature and, when expires_at > 0, the
  // absolute Unix time Expires join the query (service/signed_url.h).
  bool signed_url = false;
  int64_t expires_at = 0;
  bool user_agent = true;  // send UserAgent()
};

// Which step of NewProxyRequest failed.
enum class ProxyStep { kNone, kSign, kHost, kAddress };

// The target's path and query, "/" + PathEscape(archive) [+ "?" + query]
// with a signed URL's parameters when asked; *signature gets the signature.
// Fails only when signing does.
Status ProxyPath(const Config& cfg, const ProxyTarget& t, std::string* path,
                 std::string* signature);

// One page of a vault's archive listing: at most `limit` archives after
// `marker` whose names start with `prefix`.
ProxyTarget ArchiveListPage(const std::string& vault, int64_t limit, const std::string& marker,
                            const std::string& prefix);

// A download request of `archive` (GET, or HEAD for the size probe). With
// `signed_url` the signature travels in the URL, with Expires `expires`
// seconds from now (none when 0; a lifetime past the largest time gives the
// largest time). With `auth_header` it is also sent as Authorization.
ProxyTarget ArchiveDownload(const char* method, const std::string& vault,
                            const std::string& archive, bool signed_url, int64_t expires,
                            bool auth_header);

// Fills *req: method, URL, Host = the vault's host, the trusted CA file
// (cfg.CaFile), then User-Agent and Authorization as asked. The URL is
//   plain HTTP  "http://<proxy address>:<port>" + ProxyPath
//   TLS         TLSProxyURL(), connecting to "<proxy address>:<port>"
//               (HttpRequest::connect_to), so that the certificate is checked
//               against the vault's host name while the connection goes to
//               the address the proxy resolved to.
// On failure returns that step's error (a local failure) and sets *failed
// to the step: signing, the vault's host (QuarnHostByVault, or a host name
// TLS cannot verify) or the proxy's address (QueryProxyAddr). Nothing is
// logged here.
Status NewProxyRequest(const Config& cfg, const ProxyTarget& t, HttpRequest* req,
                       ProxyStep* failed);

// What a caller logs when its request cannot be built, one text per step:
// the text logged at error level before the step's error ("" for the error
// alone), or nullptr for a step the caller leaves to whoever reads its
// status. The callers' texts differ and stay as the users know them.
struct ProxyLogTexts {
  const char* sign = nullptr;
  const char* host = nullptr;
  const char* address = nullptr;
};

// The texts of most requests: "auth failed: ", the host's error alone and
// "DNS resolve error: ".
inline constexpr ProxyLogTexts kProxyLogEveryStep{"auth failed: ", "", "DNS resolve error: "};

// NewProxyRequest, with a failure logged as `texts` name its step. The one
// place that turns a failed step into a log line.
Status NewLoggedProxyRequest(const Config& cfg, const ProxyTarget& t, const ProxyLogTexts& texts,
                             HttpRequest* req);

// The URL of `path` (a ProxyPath) on a proxy reached over TLS (ProxyOverTLS):
// "https://" + TLSHostName(vault's host) + ":" + ProxyPort(cfg) + path. No
// lookup. Fails as QuarnHostByVault or TLSHostName do.
Status TLSProxyURL(const Config& cfg, const std::string& vault, const std::string& path,
                   std::string* url);

}  // namespace ostrel
