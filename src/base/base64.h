// Base64 of RFC 4648 in its two alphabets: the standard one (with "+" and "/",
// padded with "=") used in signatures and stored record keys, and the URL-safe
// one ("-" and "_", padded) used for ETags and lock names.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// Standard alphabet, padded.
std::string Base64Std(std::string_view data);
// URL-safe alphabet, padded (24 bytes encode to 32 characters, no padding).
std::string Base64Url(std::string_view data);

// Decodes standard padded Base64 into *out. Returns false (and leaves *out
// unspecified) on a character outside the alphabet, a wrong length or bad
// padding; whitespace is not accepted.
bool Base64StdDecode(std::string_view text, std::string* out);

}  // namespace ostrel
