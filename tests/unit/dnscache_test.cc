// The cache with a fake resolver and a fake clock.
#include "dnsc/dnscache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// Stands in for the resolver and the clock of a DNSCache: zone holds the answers, lookups counts
// the questions and now is moved by hand, so a test can tell a cached answer from a fresh one
// without waiting.
struct Fake {
  std::atomic<int> lookups{0};
  std::atomic<int64_t> now{1'000'000};
  std::map<std::string, std::vector<std::string>> zone;

  // Both callbacks keep a pointer to this Fake, so it must stay in place and outlive the cache;
  // the tests declare it first, so it is destroyed last.
  DNSCache Make(int64_t ttl = 300, int64_t max = 100) {
    return DNSCache(
        ttl, max,
        [this](const std::string& host, std::vector<std::string>* addrs) {
          ++lookups;
          auto it = zone.find(host);
          if (it == zone.end()) return Status::Error("lookup " + host + ": no such host");
          *addrs = it->second;
          return Status::OK();
        },
        [this] { return now.load(); });
  }
};

TEST(DNSCache, TtlDecidesWhenTheResolverIsAsked) {
  Fake f;
  f.zone["proxy.example"] = {"10.0.0.1"};
  DNSCache c = f.Make();
  std::vector<std::string> ips;
  ASSERT_TRUE(c.GetAll("proxy.example", &ips).ok());
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.0.1"});
  EXPECT_EQ(f.lookups, 1);

  f.now += 299;  // still inside 300 s; "http://" in front is the same name
  ASSERT_TRUE(c.GetAll("http://proxy.example", &ips).ok());
  EXPECT_EQ(f.lookups, 1);

  f.zone["proxy.example"] = {"10.0.0.2"};
  // 299 + 1 = 300 seconds, the whole ttl: an entry has expired at exactly that age, not one second
  // later.
  f.now += 1;  // expiry reached
  ASSERT_TRUE(c.GetAll("proxy.example", &ips).ok());
  EXPECT_EQ(f.lookups, 2);
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.0.2"});
  // The fresh answer replaced the one entry the name has, with or without
  // "http://".
  ASSERT_TRUE(c.GetAll("http://proxy.example", &ips).ok());
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(f.lookups, 2);
}

TEST(DNSCache, FailureStoresNothing) {
  Fake f;
  DNSCache c = f.Make();
  std::string ip;
  Status st = c.GetOne("missing.example", &ip);
  EXPECT_EQ(st.message(), "lookup missing.example: no such host");
  EXPECT_FALSE(c.GetOne("missing.example", &ip).ok());
  EXPECT_EQ(f.lookups, 2);  // the failure was not kept
  f.zone["missing.example"] = {"10.0.0.3"};
  ASSERT_TRUE(c.GetOne("missing.example", &ip).ok());
  EXPECT_EQ(ip, "10.0.0.3");

  // The resolver succeeds here but gives no address, and GetOne must still report failure.
  f.zone["empty.example"] = {};
  EXPECT_FALSE(c.GetOne("empty.example", &ip).ok());
}

TEST(DNSCache, HundredAndFirstNameEvictsTheOldest) {
  Fake f;
  for (int i = 0; i <= 100; ++i) f.zone["h" + std::to_string(i)] = {"10.0.0." + std::to_string(i)};
  DNSCache c = f.Make();
  std::vector<std::string> ips;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(c.GetAll("h" + std::to_string(i), &ips).ok());
    // h0 is stored at 1,000,000 and h99 at 1,000,099, and the clock ends at 1,000,100. No entry
    // reaches 300 s, so one that leaves the cache does so for lack of room, not age.
    f.now += 1;  // h0 expires first
  }
  ASSERT_TRUE(c.GetAll("h100", &ips).ok());
  const int before = f.lookups;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(c.GetAll("h" + std::to_string(i), &ips).ok());  // still cached
  }
  EXPECT_EQ(f.lookups, before);
  ASSERT_TRUE(c.GetAll("h0", &ips).ok());  // was evicted
  EXPECT_EQ(f.lookups, before + 1);
  ASSERT_TRUE(c.GetAll("h1", &ips).ok());  // evicted in its turn by h0
  EXPECT_EQ(f.lookups, before + 2);
}

TEST(DNSCache, GetOnePrefersIPv4AndCoversTheList) {
  Fake f;
  f.zone["mixed"] = {"::1", "10.0.0.1", "10.0.0.2", "fe80::2"};
  f.zone["v6"] = {"::1"};
  DNSCache c = f.Make();
  std::set<std::string> picked;
  std::string ip;
  // Repeated picks must reach both IPv4 addresses, so a GetOne that kept returning the first would
  // fail.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.GetOne("mixed", &ip).ok());
    picked.insert(ip);
  }
  EXPECT_EQ(picked, (std::set<std::string>{"10.0.0.1", "10.0.0.2"}));
  ASSERT_TRUE(c.GetOne("v6", &ip).ok());
  EXPECT_EQ(ip, "::1");
}

// Two caches with the same contents must pick the same addresses in the same order, so the choice
// can't rest on a seed that differs between instances.
TEST(DNSCache, SameSequenceEveryRun) {
  Fake f;
  f.zone["m"] = {"a", "b", "c", "d", "e"};
  DNSCache c1 = f.Make(), c2 = f.Make();
  for (int i = 0; i < 20; ++i) {
    std::string x, y;
    ASSERT_TRUE(c1.GetOne("m", &x).ok());
    ASSERT_TRUE(c2.GetOne("m", &y).ok());
    EXPECT_EQ(x, y);
  }
}

TEST(DNSCache, ConcurrentFirstLookupsAskOnce) {
  Fake f;
  f.zone["p"] = {"10.0.0.9"};
  DNSCache c = f.Make();
  std::vector<std::thread> threads;
  // 800 calls race on an empty cache while the clock stands still, so one lookup must serve them
  // all. The threads only read zone, which is filled before they start.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      std::string ip;
      for (int k = 0; k < 100; ++k) EXPECT_TRUE(c.GetOne("p", &ip).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.lookups, 1);
}

TEST(DNSCache, SystemResolverAnswersLocalhost) {
  std::vector<std::string> addrs;
  ASSERT_TRUE(DNSCache::SystemResolve("localhost", &addrs).ok());
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end());
}

}  // namespace
}  // namespace ostrel
