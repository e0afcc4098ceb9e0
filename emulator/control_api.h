// The control endpoint, for driving a running ostrelemu from tests and
// scripts outside its process: fault injection and the request log over
// HTTP, under /_control/ on the management port, answered only to loopback
// peers. Bodies are JSON.
//
//   GET    /_control/health             {"ok":true}
//   GET    /_control/requests[?kind=K]  {"requests":[{seq, kind, method, target,
//                                         headers:[[name,value],...], vault, archive,
//                                         part, session_id, fault, body_length,
//                                         reply_bytes, status, finished, tls,
//                                         tls_name}, ...]}
//   DELETE /_control/requests           forget the log
//   POST   /_control/faults             a fault or an array of faults:
//                                         {"kind":"part", "action":"status", "count":1,
//                                          "status":503, "body":"", "stall_ms":0,
//                                          "after_bytes":-1, "part":-1}
//                                       (kinds and actions as KindName/ActionName;
//                                        omitted fields take these defaults)
//                                       answers {"pending":N}
//   GET    /_control/faults             {"pending":N}
//   DELETE /_control/faults             clear the plan
//   POST   /_control/damage             {"vault":"v", "archive":"a", "offset":0,
//                                        "length":1}: inverts those bytes of the
//                                       stored archive in place, its listed Hash
//                                       unchanged (offset and length default to
//                                       0 and 1); answers {"damaged":length}
//
// Control requests are not logged and take no faults.
#pragma once

#include <httplib.h>

#include <string>

#include "emulator/faults.h"
#include "emulator/service_state.h"

namespace ostrel::emu {

inline constexpr const char* kControlPrefix = "/_control/";

void ServeControl(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader* reader);

// A fault from its JSON form (above); the error names the bad field.
Status ParseFaultJson(const std::string& json, std::vector<Fault>* faults);

}  // namespace ostrel::emu
