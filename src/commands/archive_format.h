// The user's --format template of GetArchiveList: named markers standing for
// the fields of one archive.
//
// FormatArchiveList replaces the first occurrence of each marker present by
// its conversion (%s for a text field, %d for an integer field) and formats
// the result with the values of the replaced markers, in the order in which
// their first occurrences stand in the template. A later occurrence of the
// same marker stays as written, and any other "%" of the template is a
// directive of its own ("%%" prints one "%").
//
// The template is the user's text: it is interpreted only by the Go-style
// formatter of base/goformat.h, never handed to printf or fmt. A directive
// without a value left prints Go's "%!d(MISSING)" form; values left over
// print "%!(EXTRA ...)".
//
// Pure functions; safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/status.h"
#include "service/replies.h"

namespace ostrel {

// One template marker and the archive field it stands for.
struct FormatMarker {
  std::string_view marker;  // e.g. "{key}"
  bool integer;             // %d when true, %s otherwise
};

// The seven markers, in the order they are looked for.
inline constexpr std::array<FormatMarker, 7> formatMarker = {{
    {"{vault}", false},       // VaultName
    {"{key}", false},         // ArchiveName
    {"{fsize}", true},        // Size
    {"{mimetype}", false},    // MimeType
    {"{hash}", false},        // Hash
    {"{createtime}", true},   // CreateTime
    {"{modifytime}", true},   // ModifyTime
}};

// The template expanded for one archive; "" for an empty template. The
// archive's texts come from the service and go in terminal-safe
// (base/term_text.h): a name never makes two lines or a terminal command.
std::string FormatArchiveList(std::string_view format, const ArchiveInfo& file);

// Refuses a template that would print one of Go's error forms for every
// archive: a directive without a value ("%s" more often than markers, "%n"),
// a verb that does not fit its value, or a "%" at the end. The error names
// the template and the first such form, e.g.
//   invalid format "{key} %n": %!n(MISSING)
// An empty template, markers, plain text and "%%" pass.
Status CheckArchiveListFormat(std::string_view format);

}  // namespace ostrel
