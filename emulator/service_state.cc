/*
 * Builds the parts that request handlers share and provides a wait that a stop signal cuts short;
 * the link built here does its waiting through Sleep, so SignalStop ends that too.
 */
#include "emulator/service_state.h"

#include <openssl/rand.h>

#include <cstdio>

namespace ostrel::emu {

ServiceState::ServiceState(Options options)
    : options_(std::move(options)),
      account_{options_.public_key, options_.private_key},
      storage_(options_.data_dir),
      log_(options_.max_logged_requests),
      link_(options_.latency_ms, options_.conn_rate,
            [this](std::chrono::nanoseconds d) { return Sleep(d); }, options_.link_rate) {
  unsigned char b[4] = {0, 0, 0, 0};
  RAND_bytes(b, sizeof b);  // only makes ids differ between runs
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  instance_ = buf;
}

std::string ServiceState::SessionId(int64_t seq) const {
  char buf[32];
  // Request 42 of instance 0a1b2c3d becomes 0a1b2c3d-00000042; longer numbers are not cut.
  std::snprintf(buf, sizeof buf, "%s-%08lld", instance_.c_str(), static_cast<long long>(seq));
  return buf;
}

bool ServiceState::Sleep(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate sees a stop signalled before the call, so Sleep then returns false at once.
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

void ServiceState::SignalStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void ServiceState::ResetStop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
}

}  // namespace ostrel::emu
