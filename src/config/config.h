// The configuration file: one JSON object with the account's keys and the two
// service endpoints. Loaded once per run by the command shell before any
// command runs; read-only afterwards (safe to read from any thread then).
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace ostrel {

struct Config {
  std::string PublicKey;      // "public_key"
  std::string PrivateKey;     // "private_key": key of both signatures; never sent, never logged
  std::string ApiHost;        // "api_host": management API host[:port][/path]
  std::string ProxyHost;      // "proxy_host": data proxy host or IP[:port]
  std::string IndicatedHost;  // "indicated_host": Host name when ProxyHost is an IP
  int64_t LogLevel = 0;       // "log_level": 1 (debug) to 6; the shell makes others 2
  int64_t Port = 0;           // "port": data proxy port when ProxyHost has none
  int64_t Threads = 0;        // "threads": files transferred at once
  // "ca_file": PEM bundle of the certificates trusted for TLS connections
  // (a private CA); empty trusts the system's store.
  std::string CaFile;
};

// True when proxy_host asks for TLS: it begins with "https://". Every proxy
// request then goes over TLS, with the certificate and the vault's host
// name verified; any other proxy_host is reached over plain HTTP.
bool ProxyOverTLS(const Config& cfg);

// The default configuration file, relative to the working directory.
inline constexpr const char* CONFIG = "config.cfg";

// Loads `conf_path` (CONFIG when empty) into *cfg.
//
// Keys match the fields exactly or, failing that, without regard to ASCII
// letter case, in the order they stand in the file; unknown keys are ignored;
// null leaves a field as it is. Only the first JSON value of the file is read.
// Integer fields must be JSON integers within 64-bit signed range, text fields
// JSON strings.
//
// Errors (texts as users see them):
//   "open <path>: <reason>"                              file cannot be opened
//   "open <path>: not a regular file"                    a directory, a FIFO, ...
//   "config is invalid json format: <reader's message>"  not JSON, wrong type
//   "invalid public_key/private_key in the config: config.cfg"
//   "invalid api host in the config: config.cfg"
//   "invalid proxy host in the config: config.cfg"
// (the last three always name config.cfg). On success Port <= 0 became 80
// (443 when ProxyOverTLS) and a Threads outside 1..999 became 20; LogLevel is
// left as read. CaFile is not opened here: a request that needs it reports a
// file it cannot use. A file that group or others can read gets one warning
// on standard error naming it and "chmod 600"; the load goes on.
Status parse_config(const std::string& conf_path, Config* cfg);

}  // namespace ostrel
