// The configuration file: one JSON object with the account's keys and the two
// service endpoints. Read once per run, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace ostrel {

struct Config {
  std::string PublicKey;
  std::string PrivateKey;  // key of both signatures; never sent, never logged
  std::string ApiHost;
  std::string ProxyHost;
  std::string IndicatedHost;
  int64_t LogLevel = 0;
  int64_t Port = 0;
  int64_t Threads = 0;
};

inline constexpr const char* CONFIG = "config.cfg";

// Loads `conf_path` (CONFIG when empty) into *cfg and applies the defaults
// (Port 80, Threads 20). Errors carry the exact user-facing texts.
Status parse_config(const std::string& conf_path, Config* cfg);

}  // namespace ostrel
