// Replacing a small file as a whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

// Writes `content` to path + ".tmp" (created with `mode`, less the umask)
// and renames it over `path`, so a reader sees the old text or the new one,
// never a mix. On failure the temporary file is removed and the error names
// the step ("open", "write", "close", "rename") and the temporary path.
Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode);

// Writes all of `data` to `fd` (a write cut short or interrupted by a
// signal goes on); the error names "write" and `path`, the file's name.
Status WriteAll(int fd, std::string_view data, const std::string& path);

}  // namespace ostrel
