// PathFilter: which paths of a tree a run takes, from the user's include and
// exclude rules (--exclude, --include, --exclude-from).
//
// Rules are tried in the order given; the first whose pattern matches decides
// (an exclude leaves the path out, an include keeps it); a path no rule
// matches is kept. Patterns are shell-style globs on the path relative to the
// tree's top, components separated by "/":
//
//   *        any run of characters within one component
//   ?        one character;  [abc] [a-z] [!a]  one character of a set
//   **       a whole component "**": any number of components, none included
//   \c       the character c itself
//   /x       a leading "/" anchors the pattern at the top: only ./x matches
//   x        without it the pattern matches at any depth, against the end of
//            the path: "*.tmp" matches c.tmp and a/b/c.tmp, "a/*.o" matches
//            a/x.o and src/a/x.o
//   x/       a trailing "/" matches directories only (and so, since a run
//            does not descend into an excluded directory, all below them)
//
// A "*" matches a leading dot too (".cache" is matched by "*"). The walk asks
// Keeps() of every directory before it descends and of every file; a name
// from a listing, whose directories were never walked, is asked with
// KeepsPath(), which tries every directory on the way.
//
// Patterns are compiled once when added: a component without a wildcard is
// compared as bytes, one that is "*" followed by plain text as a suffix, the
// others by a NameGlob. A path is split once per question. Matching takes
// time linear in the path's length times the pattern's, whatever both hold:
// "**" is matched by one pass over (pattern component, path component)
// pairs, never by trying every way to split the path.
//
// Thread safety: built on one thread; afterwards Keeps and KeepsPath may be
// called from any number of threads at once.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace ostrel {

// One component's glob, with fnmatch(3)'s meaning under FNM_PATHNAME in the
// C locale ("*", "?", "[...]" with ranges, classes and "!" or "^", "\c"),
// matched without backtracking more than one "*": at most the name's length
// times the pattern's steps. A set is read once, when compiled, into a table
// of the 255 bytes it takes.
class NameGlob {
 public:
  explicit NameGlob(std::string_view pattern);
  bool Match(std::string_view name) const;

 private:
  struct Token {
    enum class Kind : unsigned char { kByte, kOne, kSet, kStar } kind;
    unsigned char byte = 0;
    int set = -1;  // index into sets_
  };
  std::vector<Token> tokens_;
  std::vector<std::array<bool, 256>> sets_;
  bool never_ = false;  // a pattern fnmatch matches nothing with (a trailing "\")
};

class PathFilter {
 public:
  // Adds one rule after those already added. An empty pattern (or one that
  // is only slashes) is refused with an error naming it.
  Status AddExclude(std::string_view pattern);
  Status AddInclude(std::string_view pattern);
  // Adds an exclude rule for each line of `file`: blank lines and lines
  // whose first non-blank character is "#" are skipped; a line's own blanks
  // belong to its pattern, a trailing carriage return does not. A file that
  // cannot be read is an error naming it and the reason.
  Status AddExcludeFrom(const std::string& file);

  bool empty() const { return rules_.empty(); }

  // Whether the path `rel` (relative to the top, "/"-separated, no leading
  // "/"), a directory when `is_dir`, is taken. The top itself ("") is.
  bool Keeps(std::string_view rel, bool is_dir) const;
  // Whether the file `rel` is taken when its directories were not asked
  // first: each directory on the way and the file itself are kept.
  bool KeepsPath(std::string_view rel) const;

 private:
  struct Segment {
    enum class Kind { kLiteral, kSuffix, kGlob, kAny } kind;
    std::string text;  // literal text or suffix
    std::optional<NameGlob> glob;  // kGlob
  };
  struct Rule {
    bool include = false;
    bool dir_only = false;
    bool anchored = false;
    bool has_any = false;  // one of the segments is "**"
    std::vector<Segment> segs;
  };

  Status Add(std::string_view pattern, bool include);
  static bool MatchOne(const Segment& s, std::string_view comp);
  // Whether the segments match the components, all of them; with
  // `any_start` the match may begin at any component (as after a "**").
  static bool MatchSegs(const std::vector<Segment>& segs, const std::string_view* c, size_t n,
                        bool any_start);
  bool Decide(const std::string_view* comps, size_t n, bool is_dir) const;

  std::vector<Rule> rules_;
};

}  // namespace ostrel
