/*
 * Escapes and unescapes bytes in two URL dialects, which differ in the characters that stay
 * literal and in how a blank is written. Each encoder has a decoder built on the shared Unescape,
 * whose plus_is_blank flag carries the difference. EncodeQuery and ParseQuery apply the query pair
 * to whole maps.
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
  // strchr also matches the terminating zero of its string, so without the c != 0 test a zero byte
  // would be kept instead of becoming %00.
  return IsUnreserved(c) || (c != 0 && std::strchr("$&+,/:;=@", c) != nullptr);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendEscaped(std::string* out, unsigned char c) {
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

bool Unescape(std::string_view s, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has i + 2 equal to the size and fails, "%41" goes on.
      if (i + 2 >= s.size()) return false;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  // Taking bytes as unsigned keeps c >> 4 within kHex for values from 0x80 up.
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
    // The "=" of the first pair makes out non-empty even if its name and value are empty, so this
    // test is enough to place separators.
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

bool QueryUnescape(std::string_view s, std::string* out) { return Unescape(s, true, out); }

bool PathUnescape(std::string_view s, std::string* out) { return Unescape(s, false, out); }

bool ParseQuery(std::string_view raw, QueryValues* out) {
  out->clear();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // Splitting comes before unescaping, so an escaped %26 or %3D stays data. Only the first "="
    // counts: "a=1=2" gives a the value "1=2".
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryUnescape(pair.substr(0, eq), &name)) return false;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) return false;
    (*out)[name] = std::move(value);
  }
  return true;
}

}  // namespace ostrel
