// What the emulator reads of a request's target: the decoding counterparts
// of the tool's URL encodings (base/urlencode.h) and the server side of the
// management API's signature (service/signature.h). Pure functions; safe
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/urlencode.h"

namespace ostrel {

// Reverses QueryEscape: "+" becomes a blank, %XX its byte (either case of hex
// digit). False on a "%" not followed by two hex digits; *out is then
// unspecified.
bool QueryUnescape(std::string_view s, std::string* out);

// Reverses PathEscape: %XX becomes its byte, "+" stays "+". False on a bad
// "%" sequence.
bool PathUnescape(std::string_view s, std::string* out);

// Splits a raw query ("a=1&b=&c") into *out, unescaping names and values; a
// pair without "=" has an empty value; empty pairs are skipped; a repeated
// name keeps its last value. False on a bad escape; *out is then unspecified.
bool ParseQuery(std::string_view raw, QueryValues* out);

// Server side of the management scheme: true when params["Signature"] equals
// ApiGatewaySignature of all the other params under privateKey.
bool VerifyApiGatewayQuery(const QueryValues& params, std::string_view privateKey);

}  // namespace ostrel
