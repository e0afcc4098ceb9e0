#include "tree/filter.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/term_text.h"
#include "base/goformat.h"
#include "base/syserror.h"

namespace ostrel {

namespace {

// The backslash counts as a wildcard so that an escape such as "\*" goes to fnmatch, which
// resolves it; a literal comparison would look for the backslash itself.
bool HasWildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// `rel` split at "/" into *comps (empty components dropped).
void Split(std::string_view rel, std::vector<std::string_view>* comps) {
  comps->clear();
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/') {
      if (i > start) comps->push_back(rel.substr(start, i - start));
      start = i + 1;
    }
  }
}

// The end of the bracket expression opening at p[0] ("["), one past its
// "]"; 0 when there is none, so that the "[" stands for itself; npos when
// fnmatch matches nothing with the pattern (a "\" ending it inside the
// bracket, a class it does not know).
size_t BracketEnd(std::string_view p) {
  size_t i = 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a "]" first is a member
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 == p.size()) return std::string_view::npos;
      i += 2;
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      // "[:name:]", a name of letters a to y, as fnmatch reads one; any
      // other byte before ":]" makes the "[" a member. A class fnmatch does
      // not know makes the pattern match nothing.
      size_t j = i + 2;
      while (j < p.size() && p[j] >= 'a' && p[j] < 'z') ++j;
      if (j + 1 < p.size() && p[j] == ':' && p[j + 1] == ']') {
        if (j - (i + 2) >= 256 || wctype(std::string(p.substr(i + 2, j - (i + 2))).c_str()) == 0) {
          return std::string_view::npos;
        }
        i = j + 2;
      } else {
        ++i;
      }
    } else if (c == '[' && i + 3 < p.size() && p[i + 1] == '=' && p[i + 3] == '=' &&
               i + 4 < p.size() && p[i + 4] == ']') {
      i += 5;  // "[=x=]"
    } else if (c == '[' && i + 1 < p.size() && p[i + 1] == '.') {
      // "[.x.]": fnmatch takes one byte; anything else, or no ".]", and it
      // matches nothing.
      const size_t e = p.find(".]", i + 2);
      if (e != i + 3) return std::string_view::npos;
      i += 5;
    } else if (c == ']') {
      return i + 1;
    } else {
      ++i;
    }
  }
  return 0;
}

}  // namespace

NameGlob::NameGlob(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    Token t{Token::Kind::kByte};
    if (c == '*') {
      ++i;
      if (!tokens_.empty() && tokens_.back().kind == Token::Kind::kStar) continue;
      t.kind = Token::Kind::kStar;
    } else if (c == '?') {
      ++i;
      t.kind = Token::Kind::kOne;
    } else if (c == '\\') {
      if (i + 1 == p.size()) {
        never_ = true;
        return;
      }
      t.byte = static_cast<unsigned char>(p[i + 1]);
      i += 2;
    } else if (c == '[') {
      const size_t end = BracketEnd(p.substr(i));
      if (end == std::string_view::npos) {
        never_ = true;
        return;
      }
      if (end == 0) {
        t.byte = '[';  // unterminated: the "[" stands for itself
        ++i;
      } else {
        // The set's members as fnmatch itself reads them, one byte at a
        // time: its ranges and classes keep their exact meaning.
        const std::string set(p.substr(i, end));
        std::array<bool, 256> in{};
        for (int b = 1; b < 256; ++b) {
          const char one[2] = {static_cast<char>(b), '\0'};
          in[b] = fnmatch(set.c_str(), one, FNM_PATHNAME) == 0;
        }
        t.kind = Token::Kind::kSet;
        t.set = static_cast<int>(sets_.size());
        sets_.push_back(in);
        i += end;
      }
    } else {
      t.byte = static_cast<unsigned char>(c);
      ++i;
    }
    tokens_.push_back(t);
  }
}

bool NameGlob::Match(std::string_view name) const {
  if (never_) return false;
  // Only the last "*" passed is ever gone back to: a "*" matches any run of
  // bytes, so a later one can take whatever an earlier one would have.
  size_t p = 0, i = 0;
  size_t star_p = std::string_view::npos, star_i = 0;
  const size_t n = name.size();
  while (i < n || p < tokens_.size()) {
    if (p < tokens_.size()) {
      const Token& t = tokens_[p];
      if (t.kind == Token::Kind::kStar) {
        star_p = p++;
        star_i = i;
        continue;
      }
      if (i < n) {
        const auto b = static_cast<unsigned char>(name[i]);
        const bool hit = t.kind == Token::Kind::kOne ||
                         (t.kind == Token::Kind::kByte ? b == t.byte : sets_[t.set][b]);
        // fnmatch under FNM_PATHNAME: no wildcard or set matches a "/".
        if (hit && (b != '/' || t.kind == Token::Kind::kByte)) {
          ++p;
          ++i;
          continue;
        }
      }
    }
    if (star_p != std::string_view::npos && star_i < n && name[star_i] != '/') {
      p = star_p + 1;
      i = ++star_i;
      continue;
    }
    return false;
  }
  return true;
}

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
      s.glob.emplace(seg);
    }
    r.segs.push_back(std::move(s));
    if (j == p.size()) break;
  }
  if (r.segs.empty()) {
    return Status::Error(
        Sprintf("%s pattern %q names no path", include ? "include" : "exclude", pattern));
  }
  rules_.push_back(std::move(r));
  return Status::OK();
}

Status PathFilter::AddExcludeFrom(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return PathError("read exclude file", file, errno);
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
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
    if (Status st = AddExclude(line); !st.ok()) {
      return Status::Error(Sprintf("exclude file %s: %s", TermSafe(file), st.message()));
    }
  }
  return Status::OK();
}

bool PathFilter::MatchOne(const Segment& s, std::string_view comp) {
  switch (s.kind) {
    case Segment::Kind::kLiteral:
      return s.text == comp;
    case Segment::Kind::kSuffix:
      return comp.size() >= s.text.size() &&
             comp.compare(comp.size() - s.text.size(), s.text.size(), s.text) == 0;
    case Segment::Kind::kGlob:
      return s.glob->Match(comp);
    case Segment::Kind::kAny:
      return true;
  }
  return false;
}

bool PathFilter::MatchSegs(const std::vector<Segment>& segs, const std::string_view* c, size_t n,
                           bool any_start) {
  if (!any_start && std::none_of(segs.begin(), segs.end(), [](const Segment& s) {
        return s.kind == Segment::Kind::kAny;
      })) {
    if (segs.size() != n) return false;
    for (size_t j = 0; j < n; ++j) {
      if (!MatchOne(segs[j], c[j])) return false;
    }
    return true;
  }
  // reach[j]: the segments so far match the first j components (a row of
  // the (segment, component) table; each pair is looked at once).
  std::vector<unsigned char> reach(n + 1, any_start ? 1 : 0), next(n + 1);
  reach[0] = 1;
  for (const Segment& s : segs) {
    bool any = false;
    if (s.kind == Segment::Kind::kAny) {
      unsigned char seen = 0;
      for (size_t j = 0; j <= n; ++j) {
        seen |= reach[j];
        next[j] = seen;
      }
      any = seen != 0;
    } else {
      next[0] = 0;
      for (size_t j = 0; j < n; ++j) {
        next[j + 1] = reach[j] && MatchOne(s, c[j]);
        any = any || next[j + 1];
      }
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

bool PathFilter::Decide(const std::string_view* comps, size_t n, bool is_dir) const {
  for (const Rule& r : rules_) {
    if (r.dir_only && !is_dir) continue;
    bool hit = false;
    if (r.has_any) {
      // Unanchored, the pattern may begin at any component.
      hit = MatchSegs(r.segs, comps, n, /*any_start=*/!r.anchored);
    } else if (r.anchored) {
      hit = r.segs.size() == n && MatchSegs(r.segs, comps, n, false);
    } else {
      // Against the end of the path: only the last components can match.
      const size_t k = r.segs.size();
      hit = k <= n && MatchSegs(r.segs, comps + (n - k), k, false);
    }
    if (hit) return r.include;
  }
  return true;
}

bool PathFilter::Keeps(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return true;
  std::vector<std::string_view> comps;
  Split(rel, &comps);
  if (comps.empty()) return true;
  return Decide(comps.data(), comps.size(), is_dir);
}

bool PathFilter::KeepsPath(std::string_view rel) const {
  if (rules_.empty()) return true;
  std::vector<std::string_view> comps;
  Split(rel, &comps);
  if (comps.empty()) return true;
  for (size_t i = 1; i < comps.size(); ++i) {
    if (!Decide(comps.data(), i, /*is_dir=*/true)) return false;
  }
  return Decide(comps.data(), comps.size(), /*is_dir=*/false);
}

}  // namespace ostrel
