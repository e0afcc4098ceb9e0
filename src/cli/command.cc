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

const std::string& UserAgent() {
  static const std::string ua = std::string("Ostrel Manager:") + VERSION;
  return ua;
}

}  // namespace ostrel
