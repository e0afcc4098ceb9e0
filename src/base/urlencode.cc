/*
 * Percent-encodes bytes by two keep-lists, the path's being the query's plus some punctuation;
 * EncodeQuery escapes both sides of a pair, so "&" and "=" in its output are separators only.
 */
#include "base/urlencode.h"

#include <cstring>

namespace ostrel {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool IsPathKept(unsigned char c) {
  // strchr also matches the terminating zero, so without the c != 0 test a NUL byte would be kept
  // unescaped.
  return IsUnreserved(c) || (c != 0 && std::strchr("$&+,/:;=@", c) != nullptr);
}

void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  // High half first: byte 0xE9 gives "%E9".
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& q) {
  std::string out;
  for (const auto& [name, value] : q) {
    // Empty only before the first pair, since each pair adds at least "=".
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if (IsPathKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendEscaped(&out, c);
    }
  }
  return out;
}

}  // namespace ostrel
