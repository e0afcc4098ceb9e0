// The restore's name checks over arbitrary listed names: a name either maps
// to a path below the target or is refused, never a crash. A path given is
// relative, has no empty, "." or ".." component and no NUL, is the name
// after the prefix with its slashes collapsed, and is never one of our
// temporary names; the temporary names made for it are recognised as such.
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "tree/naming.h"
#include "tree/restore_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel::fuzz::Input in(data, size);
  const std::string prefix = in.Text();
  const std::string name(in.Rest());
  std::string rel = "unset";
  const ostrel::Status st = ostrel::RestorePath(name, prefix, &rel);
  if (!st.ok()) {
    if (!rel.empty()) __builtin_trap();
    return 0;
  }
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') __builtin_trap();
  if (rel.find('\0') != std::string::npos || rel.find("//") != std::string::npos) __builtin_trap();
  if (name.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
  std::string collapsed;
  for (char c : std::string_view(name).substr(prefix.size())) {
    if (c == '/' && (collapsed.empty() || collapsed.back() == '/')) continue;
    collapsed += c;
  }
  if (collapsed != rel) __builtin_trap();
  std::string_view base = rel;
  for (size_t start = 0;;) {
    const size_t slash = rel.find('/', start);
    const std::string_view part = std::string_view(rel).substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") __builtin_trap();
    if (slash == std::string::npos) {
      base = part;
      break;
    }
    start = slash + 1;
  }

  const std::string path = "/target/" + rel;
  const ostrel::Status checked = ostrel::CheckRestoredPath(rel, path);
  if (checked.ok() && (ostrel::IsTempName(base) || path.size() >= PATH_MAX)) __builtin_trap();
  if (!checked.ok() && !ostrel::IsTempName(base) && path.size() < PATH_MAX) __builtin_trap();
  if (base.size() <= 255) {
    const std::string b(base);
    const std::string fresh = ostrel::NewTempName(b), stable = ostrel::StableTempName(b);
    if (fresh.size() > 255 || stable.size() > 255) __builtin_trap();
    if (!ostrel::IsTempName(fresh) || !ostrel::IsTempName(stable)) __builtin_trap();
    if (fresh.find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}
