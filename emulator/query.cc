/*
 * Decodes request targets and checks the signature of management requests. Both unescape functions
 * share one decoder and differ only in how they treat "+". ParseQuery builds the name-to-value map
 * that VerifyApiGatewayQuery then takes.
 */
#include "emulator/query.h"

#include <utility>

#include "service/signature.h"

namespace ostrel {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never looks at its output again: "%41" gives "A", while "%2541" gives
// "%41". `s` must not view *out, which is cleared first.
bool Unescape(std::string_view s, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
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

bool QueryUnescape(std::string_view s, std::string* out) { return Unescape(s, true, out); }

bool PathUnescape(std::string_view s, std::string* out) { return Unescape(s, false, out); }

// Splits before unescaping, so %26 and %3D inside a value do not separate. Only the first "="
// counts: "a=b=c" gives a the value "b=c".
bool ParseQuery(std::string_view raw, QueryValues* out) {
  out->clear();
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!QueryUnescape(pair.substr(0, eq), &name)) return false;
    if (eq != std::string_view::npos && !QueryUnescape(pair.substr(eq + 1), &value)) return false;
    (*out)[name] = std::move(value);
  }
  return true;
}

bool VerifyApiGatewayQuery(const QueryValues& params, std::string_view privateKey) {
  auto it = params.find("Signature");
  if (it == params.end()) return false;
  // The signature does not cover itself, so it is taken out of a copy before signing the rest.
  QueryValues rest = params;
  rest.erase("Signature");
  const std::string want = ApiGatewaySignature(rest, privateKey);
  return !want.empty() && SignatureEqual(it->second, want);
}

}  // namespace ostrel
