// The request log: one record per request the emulator received, in arrival
// order, filled in as the exchange goes on (body bytes received, status
// answered, reply bytes sent, whether it finished).
//
// Thread safety: all members may be called from any thread; readers get
// copies. WaitUntil wakes on every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/request_kind.h"

namespace ostrel::emu {

struct RequestRecord {
  int64_t seq = 0;  // 1, 2, ... in arrival order
  Kind kind = Kind::kOther;
  std::string method;
  std::string target;  // the request target as sent: path and raw query
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string vault;    // from the Host header, or the VaultName parameter
  std::string archive;  // the unescaped path without its leading "/"
  int64_t part = -1;    // partNumber of a part upload
  std::string session_id;  // the X-SessionId answered
  std::string fault;       // ActionName of the injected fault applied, else ""
  int64_t body_length = 0;  // request body bytes received
  int64_t reply_bytes = 0;  // reply body bytes sent
  int status = 0;           // status answered; 0 while open or when dropped
  bool finished = false;    // the exchange is over (reply sent or connection dropped)
  bool tls = false;         // it came over a TLS connection
  std::string tls_name;     // the server name the TLS peer asked for (SNI); "" without

  // The first header of that name, compared without regard to case; ""
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The unescaped value of query parameter `name`; "" when absent.
  std::string Query(std::string_view name) const;
};

class RequestLog {
 public:
  // `max_records` > 0 keeps only that many of the latest records (a
  // long-running emulator); 0 keeps all.
  explicit RequestLog(size_t max_records = 0) : max_records_(max_records) {}

  // Appends `r`, giving it the next seq, which it returns.
  int64_t Begin(RequestRecord r);
  // Changes the record `seq` (a no-op once it has been dropped or cleared).
  void Update(int64_t seq, const std::function<void(RequestRecord&)>& change);

  std::vector<RequestRecord> All() const;
  std::vector<RequestRecord> OfKind(Kind k) const;
  // Records that satisfy `pred`.
  int64_t Count(const std::function<bool(const RequestRecord&)>& pred) const;
  // Finished requests of kind `k` answered with `status`.
  int64_t CountFinished(Kind k, int status = 200) const;
  // Waits until at least `n` records satisfy `pred`; false on time-out.
  bool WaitUntil(const std::function<bool(const RequestRecord&)>& pred, int64_t n,
                 std::chrono::milliseconds timeout) const;
  // Forgets every record (seq numbers go on).
  void Clear();

 private:
  const size_t max_records_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<RequestRecord> records_;
  int64_t next_seq_ = 1;
};

}  // namespace ostrel::emu
