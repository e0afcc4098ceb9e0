/*
 * Turns control requests into calls on the shared ServiceState: its log, its fault plan and its
 * storage. ServeControl reads the body, refuses peers that are not loopback, then picks a branch
 * by the path after the prefix and by method, and a pair no branch answers ends in the 404 at the
 * bottom. JSON bodies are checked in full before the state is touched, so a bad one gets a 400 and
 * changes nothing.
 */
#include "emulator/control_api.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/urlencode.h"

namespace ostrel::emu {
namespace {

using nlohmann::json;

// The ::ffff:127. form is how an IPv4 loopback peer looks on an IPv6 socket that also takes IPv4.
bool IsLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

void Answer(httplib::Response& res, int status, const json& j) {
  res.status = status;
  // Logged headers may hold any bytes; replace what is not UTF-8.
  res.set_content(j.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

json RecordJson(const RequestRecord& r) {
  // Pairs in an array, not an object, keep the order and repeated names.
  json headers = json::array();
  for (const auto& [k, v] : r.headers) headers.push_back(json::array({k, v}));
  return json{{"seq", r.seq},
              {"kind", KindName(r.kind)},
              {"method", r.method},
              {"target", r.target},
              {"headers", headers},
              {"vault", r.vault},
              {"archive", r.archive},
              {"part", r.part},
              {"session_id", r.session_id},
              {"fault", r.fault},
              {"body_length", r.body_length},
              {"reply_bytes", r.reply_bytes},
              {"status", r.status},
              {"finished", r.finished},
              {"tls", r.tls},
              {"tls_name", r.tls_name}};
}

// A key that is absent leaves its field as it was, so the defaults of Fault stand; a key of the
// wrong type is an error. Unknown keys are ignored.
Status FaultOf(const json& j, Fault* f) {
  if (!j.is_object()) return Status::Error("a fault is a JSON object");
  auto text = [&](const char* k, std::string* out) -> Status {
    if (!j.contains(k)) return Status::OK();
    if (!j[k].is_string()) return Status::Error(std::string(k) + " must be a string");
    *out = j[k].get<std::string>();
    return Status::OK();
  };
  auto integer = [&](const char* k, int64_t* out) -> Status {
    if (!j.contains(k)) return Status::OK();
    if (!j[k].is_number_integer()) return Status::Error(std::string(k) + " must be an integer");
    *out = j[k].get<int64_t>();
    return Status::OK();
  };
  std::string kind, action = "status";
  // Read as 64 bits so that the range check sees the real number: 4294967799 cut to 32 bits would
  // be 503 and pass.
  int64_t status = f->status, stall_ms = 0;
  Status st;
  // Stops at the first failure, with st holding its message. Fields read before it are already in
  // *f, which the caller then drops.
  if (!(st = text("kind", &kind)).ok() || !(st = text("action", &action)).ok() ||
      !(st = text("body", &f->body)).ok() || !(st = integer("count", &f->count)).ok() ||
      !(st = integer("status", &status)).ok() || !(st = integer("stall_ms", &stall_ms)).ok() ||
      !(st = integer("after_bytes", &f->after_bytes)).ok() || !(st = integer("part", &f->part)).ok()) {
    return st;
  }
  if (!ParseKind(kind, &f->kind)) return Status::Error("unknown kind: " + kind);
  if (!ParseAction(action, &f->action)) return Status::Error("unknown action: " + action);
  if (status < 100 || status > 599) return Status::Error("status must be 100 to 599");
  if (stall_ms < 0) return Status::Error("stall_ms must not be negative");
  f->status = static_cast<int>(status);
  f->stall = std::chrono::milliseconds(stall_ms);
  return Status::OK();
}

// {"vault", "archive", "offset", "length"} of a damage request.
Status DamageOf(const std::string& text, std::string* vault, std::string* archive, int64_t* offset,
                int64_t* length) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so meets the
  // same error.
  const json j = json::parse(text, nullptr, false);
  if (!j.is_object()) return Status::Error("the body is not a JSON object");
  for (auto [key, out] : {std::pair{"vault", vault}, std::pair{"archive", archive}}) {
    if (!j.contains(key) || !j[key].is_string()) return Status::Error(std::string(key) + " must be a string");
    *out = j[key].get<std::string>();
  }
  for (auto [key, out] : {std::pair{"offset", offset}, std::pair{"length", length}}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_number_integer()) return Status::Error(std::string(key) + " must be an integer");
    *out = j[key].get<int64_t>();
  }
  return Status::OK();
}

}  // namespace

Status ParseFaultJson(const std::string& text, std::vector<Fault>* faults) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return Status::Error("the body is not JSON");
  faults->clear();
  // A lone fault becomes an array of one, so a single loop serves both forms.
  if (!j.is_array()) j = json::array({j});
  // An error leaves the faults before the bad one in *faults, so callers must not use the list
  // unless the status is OK.
  for (const auto& e : j) {
    Fault f;
    Status st = FaultOf(e, &f);
    if (!st.ok()) return st;
    faults->push_back(std::move(f));
  }
  return Status::OK();
}

void ServeControl(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader) {
  std::string body;
  if (reader != nullptr) {
    (*reader)([&](const char* d, size_t n) {
      // The size is tested before the append, so body can pass 1 MiB by part of a chunk. What
      // follows is read and dropped, since returning true keeps the reader going.
      if (body.size() < (1 << 20)) body.append(d, n);
      return true;
    });
  }
  if (!IsLoopback(req.remote_addr)) {
    return Answer(res, 403, json{{"error", "the control endpoint answers loopback peers only"}});
  }
  // The path must start with kControlPrefix, as substr throws if it is shorter: "/_control/faults"
  // gives "faults".
  const std::string what = req.path.substr(std::string(kControlPrefix).size());
  if (what == "health" && req.method == "GET") return Answer(res, 200, json{{"ok", true}});
  if (what == "requests") {
    if (req.method == "DELETE") {
      state.log().Clear();
      return Answer(res, 200, json{{"cleared", true}});
    }
    if (req.method == "GET") {
      Kind k = Kind::kOther;
      const bool filter = req.has_param("kind");
      if (filter && !ParseKind(req.get_param_value("kind"), &k)) {
        return Answer(res, 400, json{{"error", "unknown kind: " + req.get_param_value("kind")}});
      }
      json list = json::array();
      for (const auto& r : state.log().All()) {
        if (!filter || r.kind == k) list.push_back(RecordJson(r));
      }
      return Answer(res, 200, json{{"requests", list}});
    }
  }
  if (what == "faults") {
    if (req.method == "DELETE") {
      state.faults().Clear();
      return Answer(res, 200, json{{"pending", 0}});
    }
    if (req.method == "POST") {
      std::vector<Fault> faults;
      Status st = ParseFaultJson(body, &faults);
      if (!st.ok()) return Answer(res, 400, json{{"error", st.message()}});
      for (auto& f : faults) state.faults().Add(std::move(f));
    }
    // A POST comes here after adding, so both methods answer with the count now pending.
    if (req.method == "POST" || req.method == "GET") {
      return Answer(res, 200, json{{"pending", state.faults().Pending()}});
    }
  }
  if (what == "damage" && req.method == "POST") {
    std::string vault, archive;
    int64_t offset = 0, length = 1;
    Status st = DamageOf(body, &vault, &archive, &offset, &length);
    if (!st.ok()) return Answer(res, 400, json{{"error", st.message()}});
    Outcome o = state.storage().DamageArchive(vault, archive, offset, length);
    // The storage's code is sent as the HTTP status.
    if (!o.ok()) return Answer(res, o.code, json{{"error", o.message}});
    return Answer(res, 200, json{{"damaged", length}});
  }
  Answer(res, 404, json{{"error", "no such control: " + req.method + " " + req.path}});
}

}  // namespace ostrel::emu
