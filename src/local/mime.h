// The content type an upload declares for a file, chosen by the extension of
// its name: first the tool's own table CompleteMimeTypes (443 extensions,
// exact and case-sensitive), then the system's table /etc/mime.types
// (matched without regard to case), else "".
//
// Thread safety: the tables are built once on first use and read-only after;
// every function may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel {

// Extension with its leading dot ("lower case as listed") -> type, sent as is.
const std::unordered_map<std::string, std::string>& CompleteMimeTypes();

// The extension of `filename`: from the last "." of the last path element to
// the end, the dot included; "" when the last element has no dot.
std::string_view FileExtension(std::string_view filename);

// The type for `filename` (see the header comment); never fails.
std::string MimeType(std::string_view filename);

// The system lookup alone: `ext` (with its dot) in the mime.types file at
// `path` ("" when the file is absent or lists no such extension).
std::string SystemMimeType(std::string_view ext, const std::string& path = "/etc/mime.types");

}  // namespace ostrel
