// Where a data-proxy request goes: the vault's host name (sent as Host) and
// the proxy's address and port (where the request connects). Lookups pass
// through the process-wide DNS cache (TTL 300 s, 100 names).
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "config/config.h"
#include "dnsc/dnscache.h"

namespace ostrel {

// True when `text` is a dotted IPv4 address (four decimal numbers 0 to 255)
// with an optional "http://" or "https://" in front and an optional ":port"
// (one to five digits) behind. Host names, including ones made of digits and
// other separators, are not addresses.
bool IsIPHost(std::string_view text);

// The Host of requests about `vault`: cfg.IndicatedHost when cfg.ProxyHost
// is an address (error "host is IP,then should use indicated_host" when it is
// empty); otherwise cfg.ProxyHost with its first label (everything before the
// first ".", a scheme included) replaced by `vault` (error "invalid
// proxy_host in config" without a "."). A port at the end stays.
Status QuarnHostByVault(const std::string& vault, const Config& cfg, std::string* host);

// The address and port to connect to for `domain` (cfg.ProxyHost): a leading
// "http://" or "https://" is dropped; the port is the number after the first
// ":" (0 when absent or not a number, clamped to 32 bits). An address is
// returned as is; a name is looked up through the process-wide cache. On a
// lookup failure: *addr "", *port -1 and the lookup's error. Callers use
// cfg.Port when *port < 1.
Status QueryIPWithCache(const std::string& domain, std::string* addr, int64_t* port);
// The data proxy's address: QueryIPWithCache of cfg.ProxyHost, with cfg.Port
// when the proxy host names no port. Errors as QueryIPWithCache.
Status QueryProxyAddr(const Config& cfg, std::string* addr, int64_t* port);

// The port of the data proxy, without a lookup: the one cfg.ProxyHost names
// (as QueryIPWithCache reads it) when it is 1 or more, cfg.Port otherwise.
int64_t ProxyPort(const Config& cfg);

// The name a TLS connection to the proxy verifies the certificate against
// and sends as SNI: `host` (QuarnHostByVault's result) without a ":port" at
// its end. Fails, naming `host`, when what is left is not a host name
// (letters, digits, "-", "_" and "."), since no certificate could match it.
Status TLSHostName(const std::string& host, std::string* name);

// The process-wide cache behind QueryIPWithCache: created once on first use
// (safe for concurrent first callers) with TTL 300 and MaxItem 100.
DNSCache& ProcessDNSCache();

// addr + ":" + port, with an IPv6 address in brackets ("[::1]:80").
std::string JoinHostPort(std::string_view addr, int64_t port);

}  // namespace ostrel
