#include "commands/archive_format.h"

#include <algorithm>
#include <vector>

#include "base/goformat.h"
#include "base/term_text.h"

namespace ostrel {
namespace {

// The value of marker `i` of formatMarker for `file`.
FmtArg MarkerValue(size_t i, const ArchiveInfo& file) {
  switch (i) {
    case 0: return FmtArg(TermSafe(file.VaultName));
    case 1: return FmtArg(TermSafe(file.ArchiveName));
    case 2: return FmtArg(file.Size);
    case 3: return FmtArg(TermSafe(file.MimeType));
    case 4: return FmtArg(TermSafe(file.Hash));
    case 5: return FmtArg(file.CreateTime);
    default: return FmtArg(file.ModifyTime);
  }
}

}  // namespace

std::string FormatArchiveList(std::string_view format, const ArchiveInfo& file) {
  if (format.empty()) return std::string();

  // First occurrence of each marker present. Markers are brace-delimited and
  // hold no braces, so two occurrences never overlap and replacing one moves
  // no other: positions in the template give the order of the values.
  struct Hit {
    size_t pos;
    size_t marker;
  };
  std::vector<Hit> hits;
  for (size_t i = 0; i < formatMarker.size(); i++) {
    size_t pos = format.find(formatMarker[i].marker);
    if (pos != std::string_view::npos) hits.push_back({pos, i});
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });

  std::string text;
  text.reserve(format.size());
  std::vector<FmtArg> args;
  args.reserve(hits.size());
  size_t from = 0;
  for (const Hit& h : hits) {
    text.append(format.substr(from, h.pos - from));
    text.append(formatMarker[h.marker].integer ? "%d" : "%s");
    from = h.pos + formatMarker[h.marker].marker.size();
    args.push_back(MarkerValue(h.marker, file));
  }
  text.append(format.substr(from));
  return SprintfArgs(text, args);
}

Status CheckArchiveListFormat(std::string_view format) {
  // Field values decide nothing here (the verbs are fixed by the markers),
  // so an archive of empty fields shows every error form. A literal "%%"
  // prints "%" and could stand before a "!" of the user's text: those pairs
  // are left out before looking for "%!".
  std::string probe;
  probe.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      ++i;
      continue;
    }
    probe.push_back(format[i]);
  }
  const std::string out = FormatArchiveList(probe, ArchiveInfo());
  const size_t bad = out.find("%!");
  if (bad == std::string::npos) return Status::OK();
  size_t end = out.find(')', bad);
  end = end == std::string::npos ? out.size() : end + 1;
  constexpr size_t kShown = 80;  // a flood of directives is named, not repeated
  const std::string shown = format.size() > kShown ? std::string(format.substr(0, kShown)) + "..."
                                                   : std::string(format);
  return Status::Error("invalid format " + GoQuote(shown) + ": " + out.substr(bad, end - bad));
}

}  // namespace ostrel
