/*
 * Turns local paths into archive names and archive names back into relative paths, working on the
 * text alone. NameRule::ArchiveName makes the name, and RunNames::Check then decides whether that
 * path may use it, remembering the first path seen for each name. RestorePath goes the other way,
 * rebuilding the path component by component and refusing names that would not give a file below
 * the target.
 */
#include "tree/naming.h"

#include <cstdint>

#include "base/term_text.h"
#include "local/walk.h"
#include "log/logext.h"

namespace ostrel {

namespace {

std::string CutLeading(const std::string& s, const std::string& lead) {
  return s.compare(0, lead.size(), lead) == 0 ? s.substr(lead.size()) : s;
}

}  // namespace

std::string TransWinSep(std::string key) {
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

std::string NameRule::ArchiveName(const std::string& path) const {
  std::string name = path;
  // With a prefix the trim path is cut again below: "/a/a/x" with trim path "/a" and prefix "p"
  // gives "p/x" here, but "p/a/x" when upload_cuts is false.
  if (upload_cuts) name = CutLeading(name, trimpath);
  if (!prefix.empty()) {
    if (!trimpath.empty()) {
      name = prefix + CutLeading(name, trimpath);
    } else {
      const size_t slash = name.rfind('/');
      name = prefix + (slash == std::string::npos ? name : name.substr(slash + 1));
    }
  } else if (!upload_cuts) {
    name = path;  // Sync: the trim path only shapes prefixed names
  }
  return transwinsep ? TransWinSep(std::move(name)) : name;
}

std::string SyncArchiveName(const std::string& path, const std::string& trimpath,
                            const std::string& prefix, bool transwinsep) {
  return NameRule{trimpath, prefix, transwinsep, /*upload_cuts=*/false}.ArchiveName(path);
}

RunNames::RunNames(const std::string& dir, const NameRule& rule) {
  if (!rule.prefix.empty() && rule.trimpath.empty()) {
    std::string top = AbsPath(dir);
    // The slash belongs to the suggested trim path, so that the remaining names do not begin with
    // "/".
    if (top.back() != '/') top += '/';
    advice_ = "--trimpath " + TermSafe(top) + " keeps the directories below " + TermSafe(top) +
              " in the names";
  } else {
    advice_ = "choose --trimpath and --prefix so that the names keep the paths apart";
  }
}

RunNames::Verdict RunNames::Check(const std::string& path, const std::string& archive,
                                  Status* why) {
  if (!ValidUtf8(archive)) {
    *why = Status::Error(kNotUtf8);
    return Verdict::kRefused;
  }
  // emplace leaves an existing entry untouched, so on a clash it->second is still the first path
  // that took the name.
  auto [it, fresh] = owners_.emplace(archive, path);
  if (fresh) return Verdict::kSend;
  if (it->second == path) {
    LOG_WARNF("walk %s skipped: archive [%s] is already queued from %s", TermSafe(path),
              TermSafe(archive), TermSafe(path));
    return Verdict::kAgain;
  }
  *why = Status::Error("archive [" + TermSafe(archive) + "] is the name of " +
                       TermSafe(it->second) + " already: two files cannot share one archive; " +
                       advice_);
  return Verdict::kRefused;
}

Status RestorePath(std::string_view name, std::string_view prefix, std::string* rel) {
  // Cleared first, so a refusal leaves no earlier path in *rel.
  rel->clear();
  if (name.substr(0, prefix.size()) != prefix) return Status::Error("does not start with the prefix");
  std::string_view rest = name.substr(prefix.size());
  if (rest.find('\0') != std::string_view::npos) return Status::Error("holds a NUL byte");
  std::string out;
  size_t start = 0;
  // At the end of rest, slash becomes rest.size() and start passes it, which ends the loop after
  // the last component. "/a//b" yields "", "a", "", "b" and so "a/b".
  while (start <= rest.size()) {
    size_t slash = rest.find('/', start);
    if (slash == std::string_view::npos) slash = rest.size();
    std::string_view part = rest.substr(start, slash - start);
    if (part == "." || part == "..") return Status::Error("has a \".\" or \"..\" component");
    if (!part.empty()) {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = slash + 1;
  }
  if (out.empty()) return Status::Error("names no file below the prefix");
  // "a/" has left "a" in out by now, so only the trailing slash tells it from a file.
  if (!rest.empty() && rest.back() == '/') return Status::Error("names a directory");
  *rel = std::move(out);
  return Status::OK();
}

}  // namespace ostrel
