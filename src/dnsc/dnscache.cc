/*
 * Answers address lookups from two maps that share the same keys, one holding the address lists
 * and the other their expiry times. Both public getters take the lock and go through GetAllLocked,
 * which calls the resolver on a miss and updates the maps together. GetOne then narrows that list
 * to a single address.
 */
#include "dnsc/dnscache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace ostrel {

Status DNSCache::SystemResolve(const std::string& host, std::vector<std::string>* addrs) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    return Status::Error("lookup " + host + ": " + gai_strerror(rc));
  }
  // Owns the list from here on, so each later return frees it; a failed getaddrinfo leaves nothing
  // to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
  addrs->clear();
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, src, buf, sizeof buf) == nullptr) continue;
    std::string a(buf);
    if (std::find(addrs->begin(), addrs->end(), a) == addrs->end()) addrs->push_back(std::move(a));
  }
  if (addrs->empty()) return Status::Error("lookup " + host + ": no such host");
  return Status::OK();
}

int64_t DNSCache::SystemClock() { return static_cast<int64_t>(std::time(nullptr)); }

DNSCache::DNSCache(int64_t ttl, int64_t maxItem, Resolver resolver, Clock clock)
    : TTL(ttl), MaxItem(maxItem), resolver_(std::move(resolver)), clock_(std::move(clock)) {}

Status DNSCache::GetAll(const std::string& domain, std::vector<std::string>* ips) {
  std::lock_guard<std::mutex> l(M);
  return GetAllLocked(domain, ips);
}

Status DNSCache::GetAllLocked(const std::string& domain, std::vector<std::string>* ips) {
  std::string name = domain;
  if (name.size() > 7 && name.compare(0, 7, "http://") == 0) name.erase(0, 7);

  auto it = Domain2IPS.find(name);
  if (it != Domain2IPS.end()) {
    // Strict comparison: with a TTL of 60, an entry stored at 100 is served through 159 and looked
    // up again at 160.
    if (clock_() < Domain2Expires[name]) {
      *ips = it->second;
      return Status::OK();
    }
    Domain2IPS.erase(it);
    Domain2Expires.erase(name);
  }

  std::vector<std::string> found;
  Status st = resolver_(name, &found);
  if (!st.ok()) return st;

  // Evicting only after a successful lookup means a failed one costs no other name its entry.
  if (static_cast<int64_t>(Domain2IPS.size()) >= MaxItem) deleteOldestItem();
  // The clock is read again, so time spent in the resolver does not shorten the entry's life.
  Domain2Expires[name] = clock_() + TTL;
  Domain2IPS[name] = found;
  *ips = std::move(found);
  return Status::OK();
}

Status DNSCache::GetOne(const std::string& domain, std::string* ip) {
  // M is not recursive, so this calls GetAllLocked; GetAll would lock it twice.
  std::lock_guard<std::mutex> l(M);
  std::vector<std::string> all;
  Status st = GetAllLocked(domain, &all);
  if (!st.ok()) return st;
  std::vector<std::string> v4;
  for (const std::string& a : all) {
    // Textual IPv6 addresses contain a colon, IPv4 ones do not.
    if (a.find(':') == std::string::npos) v4.push_back(a);
  }
  const std::vector<std::string>& pool = v4.empty() ? all : v4;
  if (pool.empty()) return Status::Error("lookup " + domain + ": no address");
  std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
  *ip = pool[pick(rng_)];
  return Status::OK();
}

void DNSCache::deleteOldestItem() {
  if (Domain2Expires.empty()) return;
  auto oldest = Domain2Expires.begin();
  for (auto it = Domain2Expires.begin(); it != Domain2Expires.end(); ++it) {
    // On equal expiry times the name that sorts first goes.
    if (it->second < oldest->second) oldest = it;
  }
  // The key lives in the node that the next line destroys, so this erase comes first.
  Domain2IPS.erase(oldest->first);
  Domain2Expires.erase(oldest);
}

}  // namespace ostrel
