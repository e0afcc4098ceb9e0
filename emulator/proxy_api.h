// The data proxy: archive requests addressed to a vault by the first label of
// the Host header.
//
//   POST   /?Limit=&Marker=&Prefix=&list=    list (200, GetArchiveListRetMessage)
//   POST   /<archive>?activate=              activate (200)
//   DELETE /<archive>                        delete (204)
//   GET    /<archive>?<signed URL>           download (200, the bytes)
//   GET    ... with Range: bytes=a-b         block download (206, exactly those bytes)
//   HEAD   /<archive>?<signed URL>           size probe (200, Content-Length)
//   PUT    /<archive>                        single upload (200)
//   POST   /<archive>?uploads=               multipart init (200, MinitRetMessage)
//   PUT    /<archive>?partNumber=N&uploadId=U  part (200, Etag header)
//   POST   /<archive>?uploadId=U             finish (200, FinishRetMessage, Etag header)
//
// The archive name is the URL path without its leading "/", unescaped; it
// may itself begin with "/".
#pragma once

#include <httplib.h>

#include "emulator/request_log.h"
#include "emulator/service_state.h"

namespace ostrel::emu {

// Classifies a data-proxy request by method, path and query. *record gets
// the kind, vault, archive and part; false when the target does not parse
// (kind kOther).
bool ClassifyProxyRequest(const httplib::Request& req, RequestRecord* record);

// Serves one data-proxy request. `reader` is null for GET and HEAD.
void ServeProxy(ServiceState& state, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);

}  // namespace ostrel::emu
