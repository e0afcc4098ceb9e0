// TermSafe: text that came from outside (the service's archive and vault
// names, its messages and failure bodies, local file names) made safe to write to a terminal
// or a line-oriented log.
//
// Bytes below 0x20 and 0x7f become "\xNN" ("\n", "\r" and "\t" keep their
// short forms), the C1 controls U+0080..U+009F become "\u0080".."\u009f",
// the bidirectional controls U+202A..U+202E and U+2066..U+2069 (which would
// reorder the rest of a line on the screen) become "\u202a" and so on,
// and bytes that are not valid UTF-8 become "\xNN". Printable UTF-8, the
// backslash included, is copied unchanged, so a plain name prints exactly as
// stored. JSON output does not use this: it has JSON's own escapes.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

std::string TermSafe(std::string_view text);

// Appends TermSafe(text) to *out.
void AppendTermSafe(std::string* out, std::string_view text);

// True when TermSafe(text) == text (the common case, checked without copying).
bool IsTermSafe(std::string_view text);

}  // namespace ostrel
