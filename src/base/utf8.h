// Well-formed UTF-8, as the service stores names and as JSON carries text.
//
// Thread safety: a pure function.
#pragma once

#include <string_view>

namespace ostrel {

// Whether `s` is well-formed UTF-8: no overlong forms, no surrogates, no
// code points above U+10FFFF, no sequence cut short at the end.
bool ValidUtf8(std::string_view s);

}  // namespace ostrel
