// mkdir -p.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/status.h"

namespace ostrel {

// Creates `dir` and any missing parent with `mode` (less the umask). The
// error names the directory that could not be made ("mkdir
// /home/u/.ostrel/lock: permission denied"; a path through a regular file
// is "not a directory"). Callers that open something inside `dir` next may
// ignore it: the open names what is missing or not writable.
Status MakeDirs(const std::string& dir, mode_t mode = 0777);

}  // namespace ostrel
