#include "service/endpoint.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace ostrel {
namespace {

// A dotted IPv4 address: four decimal numbers 0 to 255 (up to three digits
// each), with the optional scheme and port of a proxy_host.
constexpr const char* kIpPortPattern =
    "^(http://)?(https://)?"
    "((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|0[0-9][0-9]|[0-9]{1,2})\\.){3}"
    "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|0[0-9][0-9]|[0-9]{1,2})"
    "(:[0-9]{1,5})?$";

const RE2& ipreg() {
  static const RE2* re = new RE2(kIpPortPattern, RE2::Quiet);
  return *re;
}

// The port text read as a signed 32-bit decimal number: 0 when it is not a
// number, the nearest 32-bit limit when it does not fit.
int64_t ParsePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return s.front() == '-' ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return v;
}

// cfg.ProxyHost (or another domain text) without its scheme, split into the
// host part and the port after the first ":" (0 when there is none).
struct HostPort {
  std::string_view text;  // without the scheme, port included
  std::string host;
  int64_t port = 0;
};

HostPort SplitDomain(std::string_view text) {
  if (text.size() > 7 && text.substr(0, 7) == "http://") text.remove_prefix(7);
  if (text.size() > 8 && text.substr(0, 8) == "https://") text.remove_prefix(8);
  HostPort hp;
  hp.text = text;
  size_t colon = text.find(':');
  hp.host = std::string(text.substr(0, colon));
  hp.port = colon == std::string_view::npos ? 0 : ParsePort(text.substr(colon + 1));
  return hp;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool IsIPHost(std::string_view text) {
  // Every request asks this of the same proxy_host, twice: the answer for the
  // last text asked is kept per thread.
  thread_local std::string last_text;
  thread_local bool last_answer = false;
  thread_local bool asked = false;
  if (asked && text == last_text) return last_answer;
  last_answer = RE2::FullMatch(re2::StringPiece(text.data(), text.size()), ipreg());
  last_text.assign(text);
  asked = true;
  return last_answer;
}

Status QuarnHostByVault(const std::string& vault, const Config& cfg, std::string* host) {
  if (IsIPHost(cfg.ProxyHost)) {
    if (cfg.IndicatedHost.empty()) return Status::Error("host is IP,then should use indicated_host");
    *host = cfg.IndicatedHost;
    return Status::OK();
  }
  size_t dot = cfg.ProxyHost.find('.');
  if (dot == std::string::npos) return Status::Error("invalid proxy_host in config");
  *host = vault + cfg.ProxyHost.substr(dot);
  return Status::OK();
}

DNSCache& ProcessDNSCache() {
  // Never destroyed: workers may still resolve while the process exits.
  static DNSCache* cache = new DNSCache(300, 100);
  return *cache;
}

Status QueryProxyAddr(const Config& cfg, std::string* addr, int64_t* port) {
  Status st = QueryIPWithCache(cfg.ProxyHost, addr, port);
  // The same port a TLS URL names: one rule for both.
  if (st.ok()) *port = ProxyPort(cfg);
  return st;
}

Status QueryIPWithCache(const std::string& domain, std::string* addr, int64_t* port) {
  const HostPort hp = SplitDomain(domain);
  if (IsIPHost(hp.text)) {
    *addr = hp.host;
    *port = hp.port;
    return Status::OK();
  }
  Status st = ProcessDNSCache().GetOne(hp.host, addr);
  if (!st.ok()) {
    addr->clear();
    *port = -1;
    return st;
  }
  *port = hp.port;
  return Status::OK();
}

int64_t ProxyPort(const Config& cfg) {
  const int64_t port = SplitDomain(cfg.ProxyHost).port;
  return port < 1 ? cfg.Port : port;
}

Status TLSHostName(const std::string& host, std::string* name) {
  std::string_view n = host;
  if (size_t colon = n.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = n.substr(colon + 1);
    if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos) {
      n = n.substr(0, colon);
    }
  }
  if (n.empty() || n.front() == '.' || n.front() == '-' ||
      std::find_if_not(n.begin(), n.end(), IsHostNameChar) != n.end()) {
    return Status::Error("\"" + host +
                         "\" is not a host name a TLS certificate can be checked against");
  }
  *name = std::string(n);
  return Status::OK();
}

std::string JoinHostPort(std::string_view addr, int64_t port) {
  std::string out;
  if (addr.find(':') != std::string_view::npos) {
    out.push_back('[');
    out.append(addr);
    out.push_back(']');
  } else {
    out.append(addr);
  }
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

}  // namespace ostrel
