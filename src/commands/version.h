// The version command: prints "ostrelmgr version 1.0.15 <os>/<arch>".
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "cli/command.h"
#include "config/config.h"

namespace ostrel {

// "ostrelmgr version 1.0.15 linux/amd64\n" on this build's platform.
std::string VersionLine();

// With positional arguments left, prints the command's usage and fails;
// otherwise prints VersionLine() on standard output.
Status runVersion(Command& cmd, const std::vector<std::string>& args, const Config& cfg);

}  // namespace ostrel
