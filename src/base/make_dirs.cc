#include "base/make_dirs.h"

#include <sys/stat.h>

#include <cerrno>

namespace ostrel {

void MakeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return;
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return;
  if (errno != ENOENT) return;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) MakeDirs(dir.substr(0, slash));
  ::mkdir(dir.c_str(), 0777);
}

}  // namespace ostrel
