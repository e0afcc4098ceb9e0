// URL encodings of the program: the form encoding of query parameters and
// the path encoding of archive names. Their decoding counterparts are the
// emulator's (emulator/query.h), the only reader of what the tool writes.
//
// Both encoders write every escaped byte as "%" and two upper-case hex digits
// and treat the input as bytes: each byte of a non-ASCII character is escaped
// on its own. Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ostrel {

// Query parameters, one value per name. std::map orders names by byte value
// (char_traits<char> compares as unsigned char), the order the service signs
// and expects on the wire.
using QueryValues = std::map<std::string, std::string>;

// Form encoding of one name or value: letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte becomes %XX.
std::string QueryEscape(std::string_view s);

// "name=value" pairs of `q` in byte order of the names, each side
// QueryEscape'd, joined by "&". An empty map gives "". A pair with an empty
// value is written "name=".
std::string EncodeQuery(const QueryValues& q);

// Path encoding of an archive name (or any URL path): letters, digits and
// "-_.~$&+,/:;=@" stay, every other byte becomes %XX ("?" is %3F, "%" is
// %25, a blank is %20). A leading "/" stays as it is.
std::string PathEscape(std::string_view s);

}  // namespace ostrel
