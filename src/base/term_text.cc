#include "base/term_text.h"

#include <cstdint>

namespace ostrel {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
size_t Utf8SeqLen(std::string_view s) {
  // Reads the first byte unconditionally, so s must not be empty; both callers pass a suffix that
  // starts inside their text.
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t n;
  uint32_t cp;
  if (b0 < 0x80) return 1;
  // Lead bytes C0 and C1 could only begin overlong forms, so leaving them out here spares the
  // two-byte case a range check below.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3, cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // ED A0 80 has the right bit pattern but decodes to U+D800, a surrogate, and is refused here.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return 0;
  }
  return n;
}

void AppendHexByte(std::string* out, const char* prefix, uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  out->append(prefix);
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 0xf]);
}

// Whether the n-byte sequence at s is a bidirectional control: the
// embeddings and overrides U+202A..U+202E and the isolates U+2066..U+2069,
// which reorder what follows them on the screen.
bool IsBidiControl(std::string_view s, size_t n) {
  if (n != 3 || static_cast<uint8_t>(s[0]) != 0xe2) return false;
  const auto b1 = static_cast<uint8_t>(s[1]), b2 = static_cast<uint8_t>(s[2]);
  return (b1 == 0x80 && b2 >= 0xaa && b2 <= 0xae) || (b1 == 0x81 && b2 >= 0xa6 && b2 <= 0xa9);
}

}  // namespace

bool IsTermSafe(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(text.substr(i));
    if (n == 0) return false;
    if (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0) return false;
    if (IsBidiControl(text.substr(i), n)) return false;
    i += n;
  }
  return true;
}

void AppendTermSafe(std::string* out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (b == '\n') {
        out->append("\\n");
      } else if (b == '\r') {
        out->append("\\r");
      } else if (b == '\t') {
        out->append("\\t");
      } else if (b < 0x20 || b == 0x7f) {
        AppendHexByte(out, "\\x", b);
      } else {
        out->push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SeqLen(text.substr(i));
    if (n == 0) {
      AppendHexByte(out, "\\x", b);
      ++i;
    } else if (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0) {
      AppendHexByte(out, "\\u00", static_cast<uint8_t>(text[i + 1]));
      i += 2;
    } else if (IsBidiControl(text.substr(i), n)) {
      // The code point, "\\u202e" or "\\u2066" (the high byte is always 0x20).
      const auto b1 = static_cast<uint8_t>(text[i + 1]), b2 = static_cast<uint8_t>(text[i + 2]);
      AppendHexByte(out, "\\u", static_cast<uint8_t>(0x20));
      AppendHexByte(out, "", static_cast<uint8_t>(((b1 & 0x03) << 6) | (b2 & 0x3f)));
      i += 3;
    } else {
      out->append(text.substr(i, n));
      i += n;
    }
  }
}

std::string TermSafe(std::string_view text) {
  if (IsTermSafe(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  AppendTermSafe(&out, text);
  return out;
}

}  // namespace ostrel
