// The signed-URL form of a data-proxy request's authorisation, used by the
// downloads and the size probe (service/proxy_request.h builds them): the public key and the signature travel as
// query parameters instead of an Authorization header.
//
//   VarkelPublicKey = cfg.PublicKey
//   Signature       = SignatureProxy(method, "", "", "", "/" + vault + "/" + archive)
//   Expires         = an absolute Unix time, only when one is asked for
//
// The signature never covers Expires: the same archive always gets the same
// signature whatever the expiry, and the service checks the time on its own.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/urlencode.h"
#include "config/config.h"

namespace ostrel {

// The query of a signed URL: Expires (only when expiresAt > 0, in decimal),
// VarkelPublicKey and Signature. EncodeQuery writes them in byte order of the
// names, values form-escaped ("+", "/", "=" of the Base64 become %2B, %2F, %3D).
QueryValues SignedUrlQuery(const Config& cfg, const std::string& signature, int64_t expiresAt);

}  // namespace ostrel
