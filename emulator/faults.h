// Fault injection: a plan of faults, each applying to the next N requests of
// one kind. The server asks the plan once per request, after deciding the
// request's kind and before any check, so a fault fires whatever the request
// carries.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "emulator/request_kind.h"

namespace ostrel::emu {

struct RequestRecord;

struct Fault {
  enum class Action {
    kStatus,       // answer `status` with `body` (the request body is read and dropped)
    kDrop,         // close the connection without a reply (or mid-body, see after_bytes)
    kOmitEtag,     // serve normally but leave out the Etag reply header (part, finish)
    kStall,        // wait `stall`, then carry on normally (or mid-body, see after_bytes)
    kIgnoreRange,  // answer a ranged GET with 200 and the whole archive
    kCorrupt,      // a download or block body of the right length with one byte
                   // inverted (see after_bytes): damage in transit
    kBadEtag,      // store normally, but the put or finish reply names the ETag
                   // of other content (Etag header and the finish reply's Etag)
    kFlood,        // answer `status` with a chunked body (no Content-Length) of
                   // after_bytes bytes: `body` repeated, the last copy cut
                   // (a huge or deeply nested reply)
    kTruncate,     // a download or block body without Content-Length that ends,
                   // connection closed cleanly, after after_bytes bytes
    kTrickle,      // a download or block body of the right length sent one
                   // byte every `stall` (a slowloris reply)
  };

  Kind kind = Kind::kPart;
  Action action = Action::kStatus;
  // How many matching requests the fault applies to; -1: every one until
  // the plan is cleared.
  int64_t count = 1;
  // kStatus: the reply. An empty body becomes a JSON reply of the endpoint
  // (a ProxyMessage, or a CommonMessage for vault actions) with RetCode
  // `status` and ErrMsg "injected fault".
  int status = 503;
  std::string body;
  // kStall: how long; kTrickle: the wait before each byte.
  std::chrono::milliseconds stall{0};
  // kDrop and kStall: act after this many body bytes have passed (the
  // request body of an upload, the reply body of a download); -1 acts before
  // the request body is read or any reply is sent. kCorrupt: the offset of
  // the inverted byte in the reply body (-1: the first byte; past the end:
  // the last).
  int64_t after_bytes = -1;
  // Only part uploads with this partNumber match; -1: any.
  int64_t part = -1;
  // In-process only: an extra condition a request must meet to match.
  std::function<bool(const RequestRecord&)> match;
};

// "status", "drop", "omit_etag", "stall", "ignore_range", "corrupt",
// "bad_etag", "flood", "truncate", "trickle".
const char* ActionName(Fault::Action a);
bool ParseAction(std::string_view name, Fault::Action* a);

class FaultPlan {
 public:
  // Queues `f` after the faults already planned. A request takes the first
  // planned fault that matches it.
  void Add(Fault f);
  void Clear();
  // The fault that applies to `r`, if any, counting it against its `count`
  // (a fault whose count runs out leaves the plan).
  std::optional<Fault> Take(const RequestRecord& r);
  // Applications still planned (a fault of count -1 counts as one).
  int64_t Pending() const;

 private:
  mutable std::mutex mu_;
  std::deque<Fault> faults_;
};

}  // namespace ostrel::emu
