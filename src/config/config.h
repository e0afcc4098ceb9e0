// The configuration file: one JSON object with the account's keys and the two
// service endpoints. Loaded once per run by the command shell before any
// command runs; read-only afterwards (safe to read from any thread then).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // "log_file": every log line also goes to this file (the command line's
  // --log-file and OSTREL_LOG_FILE come first); rotated once it has reached
  // "log_max_size" bytes (0: 10 MiB), "log_max_files" files kept in all (0: 5).
  std::string LogFile;
  int64_t LogMaxSize = 0;
  int64_t LogMaxFiles = 0;
  // Not read from the file: the global -q/--quiet. Only errors and the
  // command's own results are written (listings, descriptions, dry-run
  // lines, ETags, JSON): no progress bar, status line, summary or info line.
  bool Quiet = false;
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
// letter case, in the order they stand in the file; unknown keys are
// ignored (LoadConfig warns about them); null leaves a field as it is. Only
// the first JSON value of the file is read. Integer fields must be JSON
// integers within 64-bit signed range, text fields JSON strings.
//
// Errors (texts as users see them), <path> being the file read:
//   "open <path>: <reason>"                              file cannot be opened
//   "open <path>: not a regular file"                    a directory, a FIFO, ...
//   "config is invalid json format: <reader's message>"  not JSON, wrong type
//   "invalid public_key/private_key in the config: <path>"
//   "invalid api host in the config: <path>"
//   "invalid proxy host in the config: <path>"
//   "invalid proxy_host in the config: the scheme \"ftp://\" is neither
//    http:// nor https://" (or api_host): a scheme other than http or https
// A scheme of api_host and proxy_host is read without regard to case and
// stored in lower case ("HTTPS://h" becomes "https://h"). On success Port <= 0
// became 80 (443 when ProxyOverTLS) and a Threads outside 1..999 became 20;
// LogLevel is left as read. CaFile is not opened here: a request that needs
// it reports a file it cannot use. A file that group or others can read gets
// one warning on standard error naming it and "chmod 600"; the load goes on.
Status parse_config(const std::string& conf_path, Config* cfg);

// What the process environment says about the configuration. Empty means
// unset (an empty variable counts as unset).
struct ConfigEnv {
  std::string config;       // OSTREL_CONFIG: the file, when --config is not given
  std::string public_key;   // OSTREL_PUBLIC_KEY
  std::string private_key;  // OSTREL_PRIVATE_KEY
  std::string api_host;     // OSTREL_API_HOST
  std::string proxy_host;   // OSTREL_PROXY_HOST
  std::string xdg_config_home;  // XDG_CONFIG_HOME (used only when absolute)
  std::string home;             // HOME

  static ConfigEnv FromProcess();
  // All four keys are given: no file is needed.
  bool HasAllKeys() const;
};

// Which file a run reads: `conf_path` (--config), else env.config, else
// ./config.cfg when it exists, else $XDG_CONFIG_HOME/ostrelmgr/config.cfg
// ($HOME/.config when XDG_CONFIG_HOME is unset or relative). `named` is
// true for the first two: such a file must exist.
struct ConfigSource {
  std::string path;
  bool named = false;
};
ConfigSource FindConfig(const std::string& conf_path, const ConfigEnv& env);

// What LoadConfig found besides the record.
struct ConfigLoad {
  std::string path;                   // the file read; empty when none was
  std::vector<std::string> warnings;  // one per unknown key, naming it and the file
};

// The configuration of a run: the file FindConfig picks, read as
// parse_config reads it, with the environment's four keys put over the
// file's before the checks. When the file was not named and does not exist,
// the environment alone serves if it gives all four keys; otherwise the
// error is the open error of the last place looked at. `optional`: a file
// that was not named and does not exist is no error (version, ETag run
// without one); *cfg then holds the defaults.
//
// An unknown key gives a warning (in load->warnings, even when loading
// fails later) such as
//   unknown key "thread" in config.cfg (did you mean "threads"?)
Status LoadConfig(const std::string& conf_path, const ConfigEnv& env, bool optional, Config* cfg,
                  ConfigLoad* load);

}  // namespace ostrel
