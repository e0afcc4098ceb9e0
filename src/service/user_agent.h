// The User-Agent of the tool's requests to the service.
#pragma once

#include <string>

namespace ostrel {

// The version in the User-Agent; not the version `version` prints.
inline constexpr const char* VERSION = "0.0.5";
// "Ostrel Manager:0.0.5".
const std::string& UserAgent();

}  // namespace ostrel
