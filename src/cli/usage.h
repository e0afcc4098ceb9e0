// The usage screen and the help screens of the command shell, rendered over
// the command table (the table is passed in: nothing here knows which
// commands exist).
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "base/writer.h"
#include "cli/command.h"

namespace ostrel {

// The general usage screen: the fixed head, one line per runnable command
// (four blanks, the name padded to 20 characters, a blank, Short), the
// closing sentence.
std::string UsageText(const std::vector<Command*>& commands);

// One command's help screen: a line break, for a runnable command "usage:
// ostrelmgr <UsageLine>" and an empty line, then Long and a line break.
std::string HelpText(const Command& cmd);

// The `help` command. No argument: the usage screen on `out`. One: that
// command's help screen on `out`, or "Unknown subcommand. Run ostrelmgr
// help.\n" on `err` and a failure. More: "usage: ostrelmgr help command\n\n
// Two many arguments given.\n" on `err` and a failure.
Status Help(const std::vector<std::string>& args, const std::vector<Command*>& commands,
            Writer& out, Writer& err);

}  // namespace ostrel
