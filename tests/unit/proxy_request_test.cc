#include "service/proxy_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/writer.h"
#include "log/logext.h"
#include "service/endpoint.h"
#include "string_writer.h"

namespace ostrel {
namespace {

// The port argument is the configured one, which counts only when proxy_host carries none.
Config ProxyConfig(const std::string& proxy_host, const std::string& indicated, int64_t port) {
  Config c;
  c.PublicKey = "pub";
  c.PrivateKey = "priv";
  c.ApiHost = "api.example.com";
  c.ProxyHost = proxy_host;
  c.IndicatedHost = indicated;
  c.Port = port;
  c.CaFile = "/etc/ostrel/ca.pem";
  return c;
}

ProxyTarget ArchiveTarget(const std::string& method, const std::string& archive) {
  ProxyTarget t;
  t.method = method;
  t.vault = "v";
  t.archive = archive;
  return t;
}

// Where a request goes, by scheme: plain HTTP names the address in the URL
// exactly as it always has; TLS names the vault's host (what the
// certificate must carry) and connects to the address on the side. The Host
// header is the same either way.
TEST(NewProxyRequest, UrlAndConnectionByScheme) {
  struct Case {
    const char* name;
    Config cfg;
    std::string url, connect_to, host;
  };
  // An explicit port beats the configured one: 8080 wins over 80 in the first row, while the
  // second has none and gets 81. In the last row 9443 stays in the Host header but not in the URL,
  // whose 8443 comes from the proxy address.
  const std::vector<Case> cases = {
      {"plain", ProxyConfig("10.1.2.3:8080", "v.example.com", 80), "http://10.1.2.3:8080/a%20b",
       "", "v.example.com"},
      {"plain with scheme", ProxyConfig("http://10.1.2.3", "v.example.com", 81),
       "http://10.1.2.3:81/a%20b", "", "v.example.com"},
      {"tls", ProxyConfig("https://10.1.2.3:8443", "v.example.com", 443),
       "https://v.example.com:8443/a%20b", "10.1.2.3:8443", "v.example.com"},
      {"tls on the configured port", ProxyConfig("https://10.1.2.3", "v.example.com", 443),
       "https://v.example.com:443/a%20b", "10.1.2.3:443", "v.example.com"},
      {"tls: the port of the Host is not part of the name",
       ProxyConfig("https://10.1.2.3:8443", "v.example.com:9443", 443),
       "https://v.example.com:8443/a%20b", "10.1.2.3:8443", "v.example.com:9443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req;
    ProxyStep step;
    // Fatal, since the fields compared below mean nothing after a failed build.
    ASSERT_TRUE(NewProxyRequest(c.cfg, ArchiveTarget("DELETE", "a b"), &req, &step).ok());
    EXPECT_EQ(req.url, c.url);
    EXPECT_EQ(req.connect_to, c.connect_to);
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.ca_file, "/etc/ostrel/ca.pem");
  }
}

TEST(NewProxyRequest, TlsNeedsAHostName) {
  const ProxyTarget t = ArchiveTarget("GET", "a");
  HttpRequest req;
  ProxyStep step;
  // Plain HTTP sends such a Host as it is; TLS cannot verify it.
  EXPECT_TRUE(NewProxyRequest(ProxyConfig("10.1.2.3", "v x", 80), t, &req, &step).ok());
  Status st = NewProxyRequest(ProxyConfig("https://10.1.2.3", "v x", 443), t, &req, &step);
  // The step is looked at after the failed call alone; it tells the caller which stage refused.
  EXPECT_EQ(step, ProxyStep::kHost);
  EXPECT_EQ(st.message(), "\"v x\" is not a host name a TLS certificate can be checked against");
}

// A request that cannot be built is logged with the caller's text for the
// step that failed: before the error with a blank, the error alone for an
// empty text, nothing for none.
TEST(NewLoggedProxyRequest, LogsTheFailedStepWithTheCallersText) {
  const std::string err = "\"v x\" is not a host name a TLS certificate can be checked against";
  struct Case {
    ProxyLogTexts texts;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{"auth failed: ", "", "DNS resolve error: "}, "[ERROR]" + err + "\n"},
      {{nullptr, "host:", nullptr}, "[ERROR]host: " + err + "\n"},
      {{"auth failed: ", nullptr, "DNS resolve error: "}, ""},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<StringWriter>();
    logext::Std().SetOutput(log);
    logext::Std().SetFlags(logext::FlagLevel);
    logext::Std().SetOutputLevel(logext::LevelInfo);
    HttpRequest req;
    Status st = NewLoggedProxyRequest(ProxyConfig("https://10.1.2.3", "v x", 443),
                                      ArchiveTarget("GET", "a"), c.texts, &req);
    logext::Std().SetFlags(logext::FlagStd);
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    EXPECT_EQ(st.message(), err);
    EXPECT_EQ(log->str(), c.logged);
  }
}

TEST(TLSHostName, Table) {
  struct Case {
    std::string host, name;  // name "" = refused
  };
  // A numeric port is cut off, but an empty or non-numeric one refuses the whole host. Underscores
  // and IPv4 addresses pass; a bracketed IPv6 address does not.
  const std::vector<Case> cases = {
      {"v.example.com", "v.example.com"},  {"v.example.com:8443", "v.example.com"},
      {"my_vault.example.com", "my_vault.example.com"}, {"10.0.0.1:443", "10.0.0.1"},
      {"v.example.com:", ""},  {"a b.example.com", ""}, {"v.example.com:x", ""},
      {"[::1]:443", ""},       {"", ""},                {".example.com", ""},
      {"v.example.com/x", ""}, {"user@v.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string name;
    Status st = TLSHostName(c.host, &name);
    // Success must coincide with a non-empty expected name. On refusal the output is not compared,
    // so callers should not rely on it.
    EXPECT_EQ(st.ok(), !c.name.empty()) << st.message();
    if (st.ok()) {
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST(ProxyPort, TheProxyHostsPortOrTheConfigured) {
  EXPECT_EQ(ProxyPort(ProxyConfig("https://proxy.example.com:8443", "", 443)), 8443);
  EXPECT_EQ(ProxyPort(ProxyConfig("https://proxy.example.com", "", 443)), 443);
  // Port 0 counts as no port at all, so the configured 80 is used.
  EXPECT_EQ(ProxyPort(ProxyConfig("proxy.example.com:0", "", 80)), 80);
  EXPECT_EQ(ProxyPort(ProxyConfig("10.1.2.3:81", "", 80)), 81);
}

}  // namespace
}  // namespace ostrel
