// The include and exclude globs against a plain reference on small inputs:
// a NameGlob matches a name exactly when fnmatch(3) does, and a rule keeps
// or leaves out a path exactly as trying every split of the path over the
// pattern's "**" would. Large inputs must only finish (the per-input time
// limit catches a matcher that backtracks). Sets holding "[:", "[." or "[="
// are left out of the comparison: fnmatch reads a malformed one of those
// differently for each byte it tries, which the matcher does not copy.
//
// Input: the pattern, a NUL, the path.
#include <fnmatch.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "tree/filter.h"

namespace {

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      if (i > start) out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Segments from `si` match components from `ci`, every one of them.
bool RefMatch(const std::vector<std::string>& segs, size_t si,
              const std::vector<std::string>& comps, size_t ci) {
  if (si == segs.size()) return ci == comps.size();
  if (segs[si] == "**") {
    for (size_t k = ci; k <= comps.size(); ++k) {
      if (RefMatch(segs, si + 1, comps, k)) return true;
    }
    return false;
  }
  return ci < comps.size() && fnmatch(segs[si].c_str(), comps[ci].c_str(), FNM_PATHNAME) == 0 &&
         RefMatch(segs, si + 1, comps, ci + 1);
}

// Whether one exclude rule `pattern` keeps `path`, by the rule's definition.
bool RefKeeps(std::string_view pattern, std::string_view path, bool is_dir) {
  bool dir_only = false, anchored = false;
  while (!pattern.empty() && pattern.back() == '/') dir_only = true, pattern.remove_suffix(1);
  while (!pattern.empty() && pattern.front() == '/') anchored = true, pattern.remove_prefix(1);
  const std::vector<std::string> segs = Split(pattern), comps = Split(path);
  if (comps.empty() || (dir_only && !is_dir)) return true;
  if (anchored) return !RefMatch(segs, 0, comps, 0);
  for (size_t k = 0; k <= comps.size(); ++k) {
    if (RefMatch(segs, 0, comps, k)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string pattern = in.Text();
  const std::string path(in.Rest());

  const bool small = pattern.size() <= 24 && path.size() <= 48 &&
                     pattern.find("[:") == std::string::npos &&
                     pattern.find("[.") == std::string::npos &&
                     pattern.find("[=") == std::string::npos;
  if (small && pattern.find('/') == std::string::npos && path.find('/') == std::string::npos &&
      path.find('\0') == std::string::npos) {
    const bool got = ostrel::NameGlob(pattern).Match(path);
    if (got != (fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0)) __builtin_trap();
  }

  ostrel::PathFilter f;
  if (!f.AddExclude(pattern).ok()) return 0;
  for (bool is_dir : {false, true}) {
    const bool kept = f.Keeps(path, is_dir);
    if (small && path.find('\0') == std::string::npos && kept != RefKeeps(pattern, path, is_dir)) {
      __builtin_trap();
    }
  }
  (void)f.KeepsPath(path);
  return 0;
}
