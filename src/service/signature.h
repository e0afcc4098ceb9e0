// Request signing for both service endpoints, and the URL of a management
// request. One implementation serves the tool (which signs) and the emulator
// (which recomputes and compares), so the two cannot drift apart.
//
// Data proxy: HMAC-SHA1 over a canonical text, Base64 (standard alphabet,
// padded, 28 characters), carried in "Authorization: Varkel <pub>:<sig>" or
// in a signed URL (VarkelPublicKey, Signature, optional Expires, which is not
// signed). Management API: SHA-1 hex over the sorted parameters and the
// private key, carried as the "Signature" query parameter.
//
// The private key only ever enters a hash; nothing here returns, logs or
// sends it. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/urlencode.h"
#include "config/config.h"

namespace ostrel {

// Extra headers that take part in a proxy signature (name -> value).
using VarkelHeaders = std::map<std::string, std::string>;

// Header names in lower case, sorted by byte value, each written
// "name:value\n" with the value trimmed of white space at both ends. An
// absent (nullptr) or empty map gives "".
std::string CanonicalizedVarkelHeaders(const VarkelHeaders* headers);

// The text a proxy signature covers: method "\n" md5 "\n" mimeType "\n" date
// "\n" CanonicalizedVarkelHeaders(headers) resource. Note that the content
// type comes before the date. `resource` holds the vault and archive names
// unescaped ("/" + vault + "/" + archive).
std::string ProxyStringToSign(std::string_view method, std::string_view md5, std::string_view date,
                              std::string_view mimeType, std::string_view resource,
                              const VarkelHeaders* headers);

// HMAC-SHA1 of ProxyStringToSign(...) keyed with privateKey, in standard
// Base64. Fails only if the crypto library does.
Status SignatureProxy(std::string_view method, std::string_view md5, std::string_view date,
                      std::string_view mimeType, std::string_view resource,
                      std::string_view privateKey, const VarkelHeaders* headers,
                      std::string* signature);

// "Varkel " + publicKey + ":" + signature, the Authorization header value.
std::string VarkelAuthorization(std::string_view publicKey, std::string_view signature);

// Management signature: SHA-1 (40 lower-case hex digits) of every name of
// `querys` in byte order immediately followed by its unescaped value, then
// privateKey. Empty values take part (their name is signed). A "Signature"
// entry in `querys` is signed like any other; leave it out.
std::string ApiGatewaySignature(const QueryValues& querys, std::string_view privateKey);

// ApiGatewaySignature(querys, cfg.PrivateKey).
std::string SignatureApiGateway(const Config& cfg, const QueryValues& querys);

// The signed management URL: sets querys["PublicKey"] = cfg.PublicKey (the
// caller's map is changed), then returns in *url
//   <base> <path>/ ? <querys + Signature, form-encoded, names in byte order>
// where <base> is cfg.ApiHost when it begins with "http://" or "https://"
// (the latter reached over TLS with the certificate verified), else
// "http://" + cfg.ApiHost. Fails only when that base URL does not parse
// (e.g. a port that is not a number), with a text naming it.
Status GenApiUrl(const Config& cfg, QueryValues& querys, std::string* url);

// Equality of two signatures in time independent of where they differ.
bool SignatureEqual(std::string_view a, std::string_view b);

}  // namespace ostrel
