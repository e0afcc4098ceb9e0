/*
 * Carries one HTTP request from its log entry to its answer. The constructor logs the request and
 * then takes a fault for it; the handler can apply a leading fault, read the body and reply.
 * Replies drain the body before they set a status, and as a fault may cut the connection
 * meanwhile, they check finished_ afterwards. A cut is logged as status 0. A streamed reply
 * differs: a callback closes its log entry once the body has ended.
 */
#include "emulator/exchange.h"

#include <openssl/ssl.h>

#include "emulator/http_server.h"
#include "service/replies.h"

namespace ostrel::emu {

std::vector<std::pair<std::string, std::string>> ReceivedHeaders(const httplib::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    out.emplace_back(name, value);
  }
  return out;
}

void RecordConnection(const httplib::Request& req, RequestRecord* rec) {
  rec->tls = req.ssl != nullptr;
  if (rec->tls) {
    const char* sni = SSL_get_servername(req.ssl, TLSEXT_NAMETYPE_host_name);
    // A TLS client that names no host gives null here; tls stays true and tls_name is empty.
    rec->tls_name = sni != nullptr ? sni : "";
  }
}

Exchange::Exchange(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader* reader, RequestRecord record, bool proxy)
    : state_(state), req_(req), res_(res), reader_(reader), proxy_(proxy) {
  RecordConnection(req, &record);
  seq_ = state_.log().Begin(record);
  // The log assigns the number, and the local copy needs it too, so that a fault's match condition
  // sees it in Take below.
  record.seq = seq_;
  session_id_ = state_.SessionId(seq_);
  if (proxy_) res_.set_header("X-SessionId", session_id_);
  fault_ = state_.faults().Take(record);
  if (fault_) {
    const char* name = ActionName(fault_->action);
    state_.log().Update(seq_, [&](RequestRecord& r) {
      r.fault = name;
      r.session_id = session_id_;
    });
  } else if (proxy_) {
    state_.log().Update(seq_, [&](RequestRecord& r) { r.session_id = session_id_; });
  }
}

Exchange::~Exchange() {
  // Covers a handler that returns without using a reply method. The library holds -1 while no
  // status is set, which is logged as 0.
  if (!finished_) Record(res_.status < 0 ? 0 : res_.status);
}

bool Exchange::ApplyLeadingFault() {
  if (!fault_) return false;
  const Fault& f = *fault_;
  switch (f.action) {
    case Fault::Action::kStatus:
      if (f.body.empty()) {
        ReplyError(f.status, "injected fault");
      } else {
        ReplyJson(f.status, f.body);
      }
      return true;
    case Fault::Action::kFlood:
      Flood(f.status, f.body, f.after_bytes);
      return true;
    case Fault::Action::kDrop:
      if (f.after_bytes >= 0) return false;
      Cut();
      return true;
    case Fault::Action::kStall:
      if (f.after_bytes >= 0) return false;
      if (!state_.Sleep(f.stall)) {
        Cut();
        return true;
      }
      return false;
    default:
      return false;
  }
}

bool Exchange::ReadBody(const std::function<bool(const char*, size_t)>& sink) {
  if (body_done_ || reader_ == nullptr) {
    body_done_ = true;
    return true;
  }
  // Set before reading, because the connection's body can be read only once; a later DrainBody
  // then does nothing.
  body_done_ = true;
  const bool mid_drop = HasFault(Fault::Action::kDrop) && fault_->after_bytes >= 0;
  const bool mid_stall = HasFault(Fault::Action::kStall) && fault_->after_bytes >= 0;
  bool stalled = false, cut = false;
  bool ok = (*reader_)([&](const char* data, size_t n) {
    // The limit itself still passes: with after_bytes 10, 8 bytes counted and a chunk of 5, 13 >
    // 10 keeps 2 bytes and cuts, while a body of exactly 10 bytes arrives whole.
    if (mid_drop && body_bytes_ + static_cast<int64_t>(n) > fault_->after_bytes) {
      size_t keep = static_cast<size_t>(fault_->after_bytes - body_bytes_);
      body_bytes_ += static_cast<int64_t>(keep);
      if (keep > 0) sink(data, keep);
      cut = true;
      return false;
    }
    // stalled limits the wait to one per body; the chunk that crosses the limit is delivered whole
    // after it.
    if (mid_stall && !stalled && body_bytes_ + static_cast<int64_t>(n) > fault_->after_bytes) {
      stalled = true;
      if (!state_.Sleep(fault_->stall)) {
        cut = true;
        return false;
      }
    }
    body_bytes_ += static_cast<int64_t>(n);
    if (!sink(data, n)) return false;
    if (!state_.link().Received(req_.remote_addr, req_.remote_port, req_.local_port, n)) {
      cut = true;
      return false;
    }
    return true;
  });
  state_.log().Update(seq_, [&](RequestRecord& r) { r.body_length = body_bytes_; });
  if (cut) {
    Cut();
    return false;
  }
  return ok;
}

void Exchange::DrainBody() {
  if (!body_done_) ReadBody([](const char*, size_t) { return true; });
}

void Exchange::Cut() {
  HttpServer::CutConnection(req_);
  res_.status = 500;  // written to a closed socket, never seen
  // Also sets finished_, which stops the reply methods and the destructor from logging another
  // status.
  Record(0);
}

void Exchange::Reply(int status, const std::string& body, const std::string& content_type) {
  DrainBody();
  if (finished_) return;  // the connection was cut while draining
  res_.status = status;
  res_.set_content(body, content_type);
  Record(status);
}

void Exchange::ReplyError(int status, const std::string& message) {
  if (proxy_) {
    ProxyMessage m;
    m.RetCode = status;
    m.ErrMsg = message;
    m.SessionId = session_id_;
    ReplyJson(status, ReplyJSON(m));
  } else {
    CommonMessage m;
    m.RetCode = status;
    m.ErrMsg = message;
    ReplyJson(status, ReplyJSON(m));
  }
}

void Exchange::ReplyEmpty(int status) {
  DrainBody();
  if (finished_) return;
  res_.status = status;
  Record(status);
}

void Exchange::Flood(int status, const std::string& pattern, int64_t total) {
  DrainBody();
  if (finished_) return;
  // An empty pattern would never fill the chunk in the loop below, and a negative total is
  // after_bytes left at its default; both become a plain JSON reply.
  if (pattern.empty() || total < 0) return ReplyJson(status, pattern);
  // Built once and sent over and over: a reply of any length costs little
  // memory here.
  auto chunk = std::make_shared<std::string>();
  while (chunk->size() < (1u << 20)) *chunk += pattern;
  auto done = StreamedReply(status);
  // The library runs the provider after Flood has returned, so the chunk and this counter are
  // shared with the lambdas.
  auto sent = std::make_shared<int64_t>(0);
  res_.set_chunked_content_provider(
      "application/json",
      [chunk, sent, total](size_t, httplib::DataSink& sink) {
        if (*sent >= total) {
          sink.done();
          return true;
        }
        // With a 3-byte pattern the chunk grows to 1048578 bytes, so a total of 2500000 goes out
        // as 1048578, 1048578 and 402844 bytes.
        const size_t n = static_cast<size_t>(std::min<int64_t>(
            static_cast<int64_t>(chunk->size()), total - *sent));
        // The chunk holds whole copies of the pattern: pieces join up.
        if (!sink.write(chunk->data(), n)) return false;
        *sent += static_cast<int64_t>(n);
        return true;
      },
      [sent, done](bool) { done(*sent); });
}

std::function<void(int64_t)> Exchange::StreamedReply(int status) {
  res_.status = status;
  finished_ = true;
  const int64_t body = body_bytes_;
  state_.log().Update(seq_, [&](RequestRecord& r) {
    r.status = status;
    r.body_length = body;
  });
  // The callback can run after this exchange is gone, so it captures the state pointer and the
  // number, not this; the state must outlive the reply.
  ServiceState* state = &state_;
  const int64_t seq = seq_;
  return [state, seq](int64_t sent) {
    state->log().Update(seq, [&](RequestRecord& r) {
      r.reply_bytes = sent;
      r.finished = true;
    });
  };
}

void Exchange::Record(int status) {
  finished_ = true;
  const int64_t body = body_bytes_;
  state_.log().Update(seq_, [&](RequestRecord& r) {
    r.status = status;
    r.body_length = body;
    r.finished = true;
  });
}

}  // namespace ostrel::emu
