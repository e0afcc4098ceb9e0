#include "cli/usage.h"

#include "base/goformat.h"

namespace ostrel {

std::string UsageText(const std::vector<Command*>& commands) {
  std::string s =
      "\nostrelmgr is a tool for manage ostrel.\n\nUsage:\n\n"
      "    ostrelmgr --config conf_path command [arguments]\n"
      "\t--config is to specify config path and is optional, if not specified use config.cfg in "
      "working dir\n\nThe commands are:\n";
  for (const Command* c : commands) {
    // A command that cannot run gets no line here, though Help can still find it by name.
    if (!c->Runable()) continue;
    // The name goes through the safe formatter: a width pads by runes, as the
    // template's printf "%-20s" does.
    s += "\n    " + Sprintf("%-20s", c->Name()) + " " + c->Short;
  }
  s += "\n\nUse \"ostrelmgr help [command]\" for more information about a command\n";
  return s;
}

std::string HelpText(const Command& cmd) {
  std::string s = "\n";
  if (cmd.Runable()) s += "usage: ostrelmgr " + cmd.UsageLine + "\n\n";
  s += cmd.Long + "\n";
  return s;
}

Status Help(const std::vector<std::string>& args, const std::vector<Command*>& commands,
            Writer& out, Writer& err) {
  if (args.empty()) {
    return out.Write(UsageText(commands));
  }
  if (args.size() > 1) {
    static const char* kMsg = "usage: ostrelmgr help command\n\nTwo many arguments given.\n";
    (void)err.Write(kMsg);  // the failure is returned either way
    return Status::Error(kMsg);
  }
  for (const Command* c : commands) {
    if (c->Name() == args[0]) {
      return out.Write(HelpText(*c));
    }
  }
  static const char* kUnknown = "Unknown subcommand. Run ostrelmgr help.\n";
  (void)err.Write(kUnknown);  // the failure is returned either way
  return Status::Error(kUnknown);
}

}  // namespace ostrel
