// Command: one sub-command record. Each is a single long-lived object (never
// destroyed) whose options are registered once, at start-up, into variables
// of the command's own.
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
// parsing, the loaded configuration) -> error value. Every failure path
// returns a non-OK Status (the process then exits 1); the failure has already
// been reported through the logger by the operation that detected it.
using RunFunc = std::function<Status(Command&, const std::vector<std::string>&, const Config&)>;

struct Command {
  RunFunc Run;            // absent for a command that cannot be run
  std::string UsageLine;  // its first word is the command's name
  std::string Short;      // one line in the command list
  std::string Long;       // the long help text
  FlagSet Flag;           // the command's own options
  // The exit status of a run whose operation returned OK: 0, unless the
  // operation sets another (Backup's 3: a snapshot written incomplete).
  int ExitCode = 0;

  // UsageLine before its first blank (all of it without a blank, or when the
  // blank comes first).
  std::string Name() const;
  // Prints "usage: <UsageLine>\n\n<Long>\n" on standard output.
  void Usage() const;
  bool Runable() const { return static_cast<bool>(Run); }
};

// The texts of a command record: its usage line, its line in the command
// list and its help screen.
struct CommandTexts {
  const char* usage_line;
  const char* short_text;
  std::string long_text;
};

// A command record that is never destroyed, running `run` (null: a command
// that cannot be run), with `texts`; `options` (when given) registers its
// options with the record's FlagSet, once. Main thread only.
Command& MakeCommand(RunFunc run, CommandTexts texts,
                     const std::function<void(FlagSet&)>& options = nullptr);

// The two ways a run operation refuses positional arguments left after its
// options (call only when `args` is not empty):
// RejectArgs shows the usage and fails naming the first one
// (`<name>: unexpected argument "x"`); UnknownOptions only fails, naming
// them all (`unknown options: x y`).
Status RejectArgs(const Command& cmd, const std::vector<std::string>& args);
Status UnknownOptions(const std::vector<std::string>& args);

// The version `version` prints (the User-Agent carries another one, see
// service/user_agent.h).
inline constexpr const char* kToolVersion = "1.0.15";

}  // namespace ostrel
