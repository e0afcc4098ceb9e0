/*
 * Compiles each pattern into a rule of typed segments and decides paths by running the rules in
 * order. A question splits the path into components, and Decide picks where in the path a rule may
 * start before MatchSegs compares segment by segment. Questions only read the rules and keep their
 * split path in local buffers, which is what lets threads ask at the same time once the rules are
 * built.
 */
#include "tree/filter.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/goformat.h"
#include "base/syserror.h"

namespace ostrel {

namespace {

// The backslash counts as a wildcard so that an escape such as "\*" goes to fnmatch, which
// resolves it; a literal comparison would look for the backslash itself.
bool HasWildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// `rel` split at "/" into NUL-terminated components held by `buf` (empty
// components dropped).
void Split(std::string_view rel, std::string* buf, std::vector<const char*>* comps) {
  // The entries of comps point into buf, so buf must stay alive and unchanged while they are used.
  // The last component needs no NUL written, as the string's own terminator ends it.
  buf->assign(rel.data(), rel.size());
  comps->clear();
  char* p = buf->data();
  const size_t n = buf->size();
  size_t start = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || p[i] == '/') {
      if (i < n) p[i] = '\0';
      if (i > start) comps->push_back(p + start);
      start = i + 1;
    }
  }
}

}  // namespace

Status PathFilter::AddExclude(std::string_view pattern) { return Add(pattern, false); }
Status PathFilter::AddInclude(std::string_view pattern) { return Add(pattern, true); }

Status PathFilter::Add(std::string_view pattern, bool include) {
  Rule r;
  r.include = include;
  std::string_view p = pattern;
  while (!p.empty() && p.back() == '/') {
    r.dir_only = true;
    p.remove_suffix(1);
  }
  while (!p.empty() && p.front() == '/') {
    r.anchored = true;
    p.remove_prefix(1);
  }
  size_t i = 0;
  while (i <= p.size() && !p.empty()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty()) continue;
    Segment s;
    if (seg == "**") {
      s.kind = Segment::Kind::kAny;
      r.has_any = true;
    } else if (!HasWildcard(seg)) {
      s.kind = Segment::Kind::kLiteral;
      s.text = seg;
    } else if (seg[0] == '*' && !HasWildcard(seg.substr(1))) {
      s.kind = Segment::Kind::kSuffix;
      s.text = seg.substr(1);
    } else {
      s.kind = Segment::Kind::kGlob;
      s.text = seg;
    }
    r.segs.push_back(std::move(s));
    if (j == p.size()) break;
  }
  // A rule without segments would match at the end of any path, so "" would decide every path and
  // "/" every directory.
  if (r.segs.empty()) {
    return Status::Error(
        Sprintf("%s pattern %q names no path", include ? "include" : "exclude", pattern));
  }
  rules_.push_back(std::move(r));
  return Status::OK();
}

Status PathFilter::AddExcludeFrom(const std::string& file) {
  // O_NONBLOCK keeps the open from waiting when the file is a FIFO without a writer.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("read exclude file", file, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      close(fd);
      return PathError("read exclude file", file, err);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    i = j + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    // A refused line, such as a lone "/", ends the reading; rules added from earlier lines stay in
    // the filter.
    if (Status st = AddExclude(line); !st.ok()) {
      return Status::Error(Sprintf("exclude file %s: %s", file, st.message()));
    }
  }
  return Status::OK();
}

bool PathFilter::MatchOne(const Segment& s, const char* comp) {
  switch (s.kind) {
    case Segment::Kind::kLiteral:
      return s.text == comp;
    case Segment::Kind::kSuffix: {
      const size_t n = std::strlen(comp);
      return n >= s.text.size() &&
             std::memcmp(comp + n - s.text.size(), s.text.data(), s.text.size()) == 0;
    }
    case Segment::Kind::kGlob:
      return fnmatch(s.text.c_str(), comp, FNM_PATHNAME) == 0;
    case Segment::Kind::kAny:
      return true;
  }
  return false;
}

bool PathFilter::MatchSegs(const Segment* s, const Segment* s_end, const char* const* c,
                           const char* const* c_end) {
  for (; s != s_end; ++s, ++c) {
    if (s->kind == Segment::Kind::kAny) {
      for (const char* const* k = c; k <= c_end; ++k) {
        if (MatchSegs(s + 1, s_end, k, c_end)) return true;
      }
      return false;
    }
    if (c == c_end || !MatchOne(*s, *c)) return false;
  }
  return c == c_end;
}

bool PathFilter::Decide(const char* const* comps, size_t n, bool is_dir) const {
  const char* const* end = comps + n;
  for (const Rule& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    const Segment* s = r.segs.data();
    const Segment* s_end = s + r.segs.size();
    bool hit = false;
    if (r.anchored) {
      hit = MatchSegs(s, s_end, comps, end);
    } else if (!r.has_any) {
      // Against the end of the path: only the last components can match.
      hit = r.segs.size() <= n && MatchSegs(s, s_end, end - r.segs.size(), end);
    } else {
      // With "**" the number of components matched varies, so each start is tried, not just the
      // one counted back from the end.
      for (size_t k = 0; k <= n && !hit; ++k) hit = MatchSegs(s, s_end, comps + k, end);
    }
    if (hit) return r.include;
  }
  return true;
}

bool PathFilter::Keeps(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return true;
  std::string buf;
  std::vector<const char*> comps;
  Split(rel, &buf, &comps);
  if (comps.empty()) return true;
  return Decide(comps.data(), comps.size(), is_dir);
}

bool PathFilter::KeepsPath(std::string_view rel) const {
  if (rules_.empty()) return true;
  std::string buf;
  std::vector<const char*> comps;
  Split(rel, &buf, &comps);
  if (comps.empty()) return true;
  // For a/b/c.txt this asks about a and a/b as directories, then the whole path as a file. An
  // include that matches only the file cannot bring it back from an excluded directory.
  for (size_t i = 1; i < comps.size(); ++i) {
    if (!Decide(comps.data(), i, /*is_dir=*/true)) return false;
  }
  return Decide(comps.data(), comps.size(), /*is_dir=*/false);
}

}  // namespace ostrel
