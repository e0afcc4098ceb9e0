// One request to the data proxy on a client of its own, as the listing's
// pages and the archive operations send it.
#pragma once

#include "base/status.h"
#include "config/config.h"
#include "service/http.h"
#include "service/proxy_request.h"

namespace ostrel {

// Sends `target` on a new client (connect within 5 s, at most 300 s of
// silence either way), whose connection is closed with it. A request that
// cannot be built is logged by the step that failed ("auth failed: ", the
// host's error alone, `dns_error` before a resolve failure); one that cannot
// be sent is logged after `send_error` (nullptr: the error alone). On
// success *resp holds the reply, whatever its status.
Status ProxyExchange(const Config& cfg, const ProxyTarget& target, const char* dns_error,
                     const char* send_error, HttpResponse* resp);

}  // namespace ostrel
