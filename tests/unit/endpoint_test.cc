/*
 * Covers the steps from a configured proxy host to an address to connect to: telling IPv4 literals
 * from names, putting the vault into the host name, splitting off the port and resolving the rest.
 * Tables drive the pure text cases. The name lookups need a machine where localhost answers
 * 127.0.0.1.
 */
#include "service/endpoint.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(IsIPHost, DottedAddressesOnly) {
  struct Case {
    const char* text;
    bool ip;
  } cases[] = {
      {"10.1.2.3", true},
      {"1.2.3.4", true},  // one-digit first number
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.1.2.3:8080", true},
      {"http://1.2.3.4:80", true},
      {"https://10.1.2.3", true},
      {"127.000.0.1", true},
      {"10x2y3z4", false},  // unescaped dots used to match any byte
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1.2.3.4:", false},
      {"1.2.3.4:123456", false},
      {"1.2.3.4/path", false},
      {"proxy.example.com", false},
      {"ftp://1.2.3.4", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIPHost(c.text), c.ip) << c.text;
}

// A dotted name has its first label replaced by the vault and keeps its port, whatever
// IndicatedHost says: proxy.example.com:81 gives v1.example.com:81. An IP has no label to replace,
// so IndicatedHost is used as it stands, without the proxy's port. A name with no dot fails even
// when IndicatedHost is set.
TEST(QuarnHostByVault, Table) {
  struct Case {
    const char* proxy_host;
    const char* indicated;
    const char* want;  // nullptr: the error below
    const char* err;
  } cases[] = {
      {"proxy.example.com", "", "v1.example.com", nullptr},
      {"http://proxy.example.com:8080", "", "v1.example.com:8080", nullptr},
      {"proxy.example.com:81", "ignored.example", "v1.example.com:81", nullptr},
      {"10.1.2.3:8080", "", nullptr, "host is IP,then should use indicated_host"},
      {"10.1.2.3:8080", "svc.example", "svc.example", nullptr},
      {"1.2.3.4", "svc.example", "svc.example", nullptr},
      {"localhost", "", nullptr, "invalid proxy_host in config"},
      {"localhost:8080", "svc.example", nullptr, "invalid proxy_host in config"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.ProxyHost = c.proxy_host;
    cfg.IndicatedHost = c.indicated;
    std::string host;
    Status st = QuarnHostByVault("v1", cfg, &host);
    if (c.want != nullptr) {
      ASSERT_TRUE(st.ok()) << c.proxy_host << ": " << st.message();
      EXPECT_EQ(host, c.want) << c.proxy_host;
    } else {
      EXPECT_EQ(st.message(), c.err) << c.proxy_host;
    }
  }
}

TEST(QueryIPWithCache, AddressesAreNotLookedUp) {
  struct Case {
    const char* domain;
    const char* addr;
    int64_t port;
  } cases[] = {
      {"10.1.2.3:8080", "10.1.2.3", 8080},
      {"10.1.2.3", "10.1.2.3", 0},
      {"http://1.2.3.4:81", "1.2.3.4", 81},
      {"https://1.2.3.4", "1.2.3.4", 0},
      // As typed: the resolver would read the leading zeros as octal and
      // answer 8.1.2.3.
      {"010.001.002.003:80", "010.001.002.003", 80},
  };
  for (const Case& c : cases) {
    std::string addr;
    // No row expects -7, so the rows without a port prove that 0 is written, not left over.
    int64_t port = -7;
    ASSERT_TRUE(QueryIPWithCache(c.domain, &addr, &port).ok()) << c.domain;
    EXPECT_EQ(addr, c.addr) << c.domain;
    EXPECT_EQ(port, c.port) << c.domain;
  }
}

TEST(QueryIPWithCache, NamesGoThroughTheCache) {
  std::string addr;
  int64_t port = 0;
  ASSERT_TRUE(QueryIPWithCache("http://localhost:9999", &addr, &port).ok());
  EXPECT_EQ(addr, "127.0.0.1");  // IPv4 preferred over ::1
  EXPECT_EQ(port, 9999);
  // A port too large for 32 bits is clamped to the int32 maximum instead of wrapping, and one that
  // is not a number gives 0; neither fails the call.
  ASSERT_TRUE(QueryIPWithCache("localhost:99999999999", &addr, &port).ok());
  EXPECT_EQ(port, 2147483647);
  ASSERT_TRUE(QueryIPWithCache("localhost:http", &addr, &port).ok());
  EXPECT_EQ(port, 0);

  // The .invalid domain is reserved and never resolves. port is still 0 from the call above, so
  // the -1 below shows that a failure overwrites it.
  Status st = QueryIPWithCache("no-such-host.invalid:80", &addr, &port);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(addr, "");
  EXPECT_EQ(port, -1);
  EXPECT_NE(st.message().find("no-such-host.invalid"), std::string::npos) << st.message();
}

TEST(ProcessDNSCache, ConcurrentFirstUseCreatesOne) {
  // Sized before the threads start, so each one writes its own slot and no lock is needed.
  std::vector<DNSCache*> seen(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &ProcessDNSCache(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<DNSCache*>(seen.begin(), seen.end()).size(), 1u);
}

TEST(JoinHostPort, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("10.1.2.3", 80), "10.1.2.3:80");
  // Without brackets, the colons of an IPv6 address would run into the one before the port; a zone
  // such as %eth0 stays inside them.
  EXPECT_EQ(JoinHostPort("::1", 8080), "[::1]:8080");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", 1), "[fe80::1%eth0]:1");
}

}  // namespace
}  // namespace ostrel
