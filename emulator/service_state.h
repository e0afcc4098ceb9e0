// What every request handler of the emulator shares: the options, the
// account, the storage, the request log, the fault plan, and the stop signal
// that ends stalls early.
//
// Thread safety: the members are themselves thread-safe; options and account
// are read-only while serving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "emulator/auth.h"
#include "emulator/emulator.h"
#include "emulator/faults.h"
#include "emulator/link.h"
#include "emulator/request_log.h"
#include "emulator/storage.h"

namespace ostrel::emu {

class ServiceState {
 public:
  explicit ServiceState(Options options);

  const Options& options() const { return options_; }
  const Account& account() const { return account_; }
  Storage& storage() { return storage_; }
  RequestLog& log() { return log_; }
  FaultPlan& faults() { return faults_; }
  // The wide-area link every connection is served as (Options::latency_ms,
  // Options::conn_rate, Options::link_rate).
  Link& link() { return link_; }

  // The session id of request `seq`: unique across restarts of the emulator.
  std::string SessionId(int64_t seq) const;

  // Waits for `d`; false when the emulator stops meanwhile.
  bool Sleep(std::chrono::nanoseconds d);
  void SignalStop();
  void ResetStop();

 private:
  const Options options_;
  const Account account_;
  Storage storage_;
  RequestLog log_;
  FaultPlan faults_;
  Link link_;
  std::string instance_;  // random, per start

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace ostrel::emu
