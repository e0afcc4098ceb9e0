#include "cli/command.h"

#include <utility>

#include "base/goformat.h"
#include "base/writer.h"

namespace ostrel {

std::string Command::Name() const {
  auto blank = UsageLine.find(' ');
  if (blank == std::string::npos || blank == 0) return UsageLine;
  return UsageLine.substr(0, blank);
}

void Command::Usage() const {
  // A failed write to standard output is kept: it fails the command at its
  // end (StandardOutputFailure).
  (void)FdWriter(1).Write("usage: " + UsageLine + "\n\n" + Long + "\n");
}

Command& MakeCommand(RunFunc run, CommandTexts texts,
                     const std::function<void(FlagSet&)>& options) {
  Command& c = *new Command;
  c.Run = std::move(run);
  c.UsageLine = texts.usage_line;
  c.Short = texts.short_text;
  c.Long = std::move(texts.long_text);
  if (options) options(c.Flag);
  return c;
}

Status RejectArgs(const Command& cmd, const std::vector<std::string>& args) {
  // The usage is printed before the error is built; args.front() below is why args must not be
  // empty.
  cmd.Usage();
  return Status::Error(cmd.Name() + ": unexpected argument " + GoQuote(args.front()));
}

Status UnknownOptions(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return Status::Error("unknown options: " + joined);
}

}  // namespace ostrel
