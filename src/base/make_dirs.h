// mkdir -p.
#pragma once

#include <string>

namespace ostrel {

// Creates `dir` and any missing parent with mode 0777 (less the umask).
// Failures are not reported: the open that follows names the directory that
// is missing or not writable.
void MakeDirs(const std::string& dir);

}  // namespace ostrel
