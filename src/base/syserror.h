// Texts of system errors in the form the tool reports them: the operation,
// the path and the reason in lower case, e.g.
//   open config.cfg: no such file or directory
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrel {

// The reason for errno value `err`, first letter in lower case
// ("no such file or directory", "permission denied").
std::string ErrnoText(int err);

// "<op> <path>: <reason>" as an error value.
Status PathError(std::string_view op, std::string_view path, int err);

}  // namespace ostrel
