// One request being served: its entry in the request log, the fault that
// applies to it, and the means to read its body and answer it. Every failure
// reply of the data proxy is a JSON ProxyMessage, and every proxy reply
// carries X-SessionId.
//
// Not thread-safe: an exchange lives on the thread that serves the request.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/faults.h"
#include "emulator/service_state.h"

namespace ostrel::emu {

// The headers as the peer sent them, without the ones the library adds
// (REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR, LOCAL_PORT).
std::vector<std::pair<std::string, std::string>> ReceivedHeaders(const httplib::Request& req);

// Fills rec->tls and rec->tls_name from the connection `req` came on.
void RecordConnection(const httplib::Request& req, RequestRecord* rec);

class Exchange {
 public:
  // Logs the request (kind and names as classified) and takes its fault.
  Exchange(ServiceState& state, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader, RequestRecord record, bool proxy);
  ~Exchange();  // marks the log entry finished unless a streamed reply will

  const httplib::Request& req() const { return req_; }
  httplib::Response& res() { return res_; }
  ServiceState& state() { return state_; }
  int64_t seq() const { return seq_; }
  const std::string& session_id() const { return session_id_; }
  const std::optional<Fault>& fault() const { return fault_; }
  bool HasFault(Fault::Action a) const { return fault_ && fault_->action == a; }

  // Applies a fault that acts before the request is served: a status reply,
  // a dropped connection, a stall. True when the exchange is over.
  bool ApplyLeadingFault();

  // Streams the request body to `sink` in the chunks the connection gives,
  // applying a mid-body drop or stall; `sink` returning false stops the
  // read. False when the body did not arrive whole (no reply can follow).
  bool ReadBody(const std::function<bool(const char*, size_t)>& sink);
  // Reads and drops whatever is left of the body, so the connection can
  // carry the next request after a reply that did not need it.
  void DrainBody();
  // Ends the exchange without a reply.
  void Cut();

  // A reply with a body (drains the request body first).
  void Reply(int status, const std::string& body, const std::string& content_type);
  void ReplyJson(int status, const std::string& json) { Reply(status, json, "application/json"); }
  // A ProxyMessage (or, on the management API, CommonMessage) failure reply
  // with RetCode `status` and the text.
  void ReplyError(int status, const std::string& message);
  // A reply without a body.
  void ReplyEmpty(int status);
  // The flood fault's reply: `total` bytes of `pattern` repeated, chunked.
  void Flood(int status, const std::string& pattern, int64_t total);
  // A body streamed from the caller's provider; the log entry is finished
  // by the returned callback, which the provider's releaser must call with
  // the reply bytes sent.
  std::function<void(int64_t sent)> StreamedReply(int status);

 private:
  void Record(int status);

  ServiceState& state_;
  const httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader* reader_;
  const bool proxy_;
  int64_t seq_ = 0;
  std::string session_id_;
  std::optional<Fault> fault_;
  int64_t body_bytes_ = 0;
  bool body_done_ = false;
  bool finished_ = false;  // the log entry is (or will be) finished elsewhere
};

}  // namespace ostrel::emu
