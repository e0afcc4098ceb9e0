// What `ostrelmgr help config` prints: the configuration's keys, where the
// file is looked for, and the environment variables that take part.
#pragma once

#include <string>

namespace ostrel {

std::string ConfigHelpText();

}  // namespace ostrel
