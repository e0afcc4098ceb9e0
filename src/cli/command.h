// Command: one sub-command record. Each is a single long-lived object whose
// options are registered once at start-up into variables of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "cli/flagset.h"
#include "config/config.h"

namespace ostrel {

struct Command;
// A run operation: (the command, the positional arguments left after option
// parsing, the loaded configuration) -> error value. A failing run makes the
// process exit 1.
using RunFunc = std::function<Status(Command&, const std::vector<std::string>&, const Config&)>;

struct Command {
  RunFunc Run;
  std::string UsageLine;
  std::string Short;
  std::string Long;
  FlagSet Flag;

  // UsageLine before its first blank (all of it without a blank, or when the
  // blank comes first).
  std::string Name() const;
  // Prints "usage: %s\n\n" with UsageLine, then Long and a line break, on stdout.
  void Usage() const;
  bool Runable() const { return static_cast<bool>(Run); }
};

// The version text printed by `version` and the User-Agent of service requests
// (two different texts).
inline constexpr const char* kToolVersion = "1.0.15";
inline constexpr const char* VERSION = "0.0.5";
const std::string& UserAgent();  // "Ostrel Manager:0.0.5"

}  // namespace ostrel
