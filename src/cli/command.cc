#include "cli/command.h"

#include "base/writer.h"

namespace ostrel {

std::string Command::Name() const {
  auto blank = UsageLine.find(' ');
  if (blank == std::string::npos || blank == 0) return UsageLine;
  return UsageLine.substr(0, blank);
}

void Command::Usage() const {
  FdWriter(1).Write("usage: " + UsageLine + "\n\n" + Long + "\n");
}

}  // namespace ostrel
