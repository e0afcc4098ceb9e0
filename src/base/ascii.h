// ASCII case folding. Header names, JSON keys, configuration keys and file
// extensions compare and fold in ASCII only, whatever the locale: bytes
// outside A-Z are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z turned into a-z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// Equality without regard to ASCII case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace ostrel
