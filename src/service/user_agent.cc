/*
 * Builds the text once, on first use, and returns a reference to it.
 */
#include "service/user_agent.h"

namespace ostrel {

const std::string& UserAgent() {
  static const std::string ua = std::string("Ostrel Manager:") + VERSION;
  return ua;
}

}  // namespace ostrel
