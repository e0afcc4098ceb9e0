#include "base/term_text.h"
#include "base/syserror.h"

#include <cstring>

namespace ostrel {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text (possibly not in buf); thread-safe,
  // unlike strerror.
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status PathError(std::string_view op, std::string_view path, int err) {
  std::string s;
  s.append(op).append(" ").append(TermSafe(path)).append(": ").append(ErrnoText(err));
  return Status::Error(std::move(s));
}

}  // namespace ostrel
