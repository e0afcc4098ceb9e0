// DNSCache: host name -> addresses, kept for TTL seconds, at most MaxItem
// names; when full, the entry that expires first is evicted. A run that sends
// thousands of part requests resolves the proxy at most once per TTL.
//
// Thread safety: every operation holds M, across the resolver call too, so
// concurrent first lookups of a name ask the resolver once; a slow resolver
// blocks the other callers for that long.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/status.h"

namespace ostrel {

class DNSCache {
 public:
  // Fills *addrs with the textual addresses of `host`; non-OK on failure.
  using Resolver = std::function<Status(const std::string& host, std::vector<std::string>* addrs)>;
  // Current Unix time in whole seconds.
  using Clock = std::function<int64_t()>;

  // The system resolver (getaddrinfo, IPv4 and IPv6, duplicates dropped);
  // errors read "lookup <host>: <reason>".
  static Status SystemResolve(const std::string& host, std::vector<std::string>* addrs);
  static int64_t SystemClock();

  DNSCache(int64_t ttl, int64_t maxItem, Resolver resolver = &SystemResolve,
           Clock clock = &SystemClock);

  // The cached addresses of `domain` ("http://" in front is dropped), looked
  // up when absent or expired. A failed lookup stores nothing.
  Status GetAll(const std::string& domain, std::vector<std::string>* ips);
  // One address of GetAll at a pseudo-random index. The generator has a
  // fixed seed, so runs repeat their choices. IPv4 addresses are preferred
  // when the name has any (a service reached on 127.0.0.1 through
  // "localhost" must not be tried on ::1). An empty list is a failure.
  Status GetOne(const std::string& domain, std::string* ip);

 private:
  Status GetAllLocked(const std::string& domain, std::vector<std::string>* ips);
  void deleteOldestItem();  // M held

  const int64_t TTL;
  const int64_t MaxItem;
  const Resolver resolver_;
  const Clock clock_;
  std::mutex M;
  std::map<std::string, std::vector<std::string>> Domain2IPS;  // guarded by M
  std::map<std::string, int64_t> Domain2Expires;                // guarded by M
  std::minstd_rand rng_;                                        // guarded by M
};

}  // namespace ostrel
