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

// The keys a configuration file may hold, in the order of the fields.
std::vector<std::string> ConfigKeys();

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
// The file holds the private key and names the hosts the user's files go
// to, so it is read only when it is the user's (base/owner_check.h): owned
// by the effective user or root, and writable by neither group nor others.
//
// Errors (texts as users see them), <path> being the file read:
//   "open <path>: <reason>"                              file cannot be opened
//   "open <path>: not a regular file"                    a directory, a FIFO, ...
//   "refusing the configuration file <path>: ..."        another user's, or
//                                                        writable by others
//   "config is invalid json format: <path>: <reader's message>"  not JSON, wrong type
//   "invalid public_key/private_key in the config: <path>"
//   "invalid api host in the config: <path>"
//   "invalid proxy host in the config: <path>"
//   "invalid proxy_host in the config: <path>: the scheme \"ftp://\" is
//    neither http:// nor https://" (or api_host): a scheme other than http
//    or https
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
  std::string config;          // OSTREL_CONFIG: the file, when the command line names none
  std::string profile;         // OSTREL_PROFILE: a profile, likewise
  std::string public_key;      // OSTREL_PUBLIC_KEY
  std::string private_key;     // OSTREL_PRIVATE_KEY
  std::string api_host;        // OSTREL_API_HOST
  std::string proxy_host;      // OSTREL_PROXY_HOST
  std::string indicated_host;  // OSTREL_INDICATED_HOST (not one of the four keys)
  std::string xdg_config_home;  // XDG_CONFIG_HOME (used only when absolute)
  std::string home;             // HOME

  static ConfigEnv FromProcess();
  // All four keys are given: no file is needed, and none is looked for.
  bool HasAllKeys() const;
};

// What the command line says: --config (empty: not given) and --profile.
struct ConfigFlags {
  std::string config;
  bool profile_given = false;
  std::string profile;
};

// One place a run may read its configuration from.
struct ConfigSource {
  std::string path;
  bool named = false;       // named by the user: it must exist
  bool in_workdir = false;  // ./config.cfg: another user's is skipped, not refused
};

// The places a run reads, in order, into *places; the first that exists is
// read. Named, alone: --config, else --profile NAME, else OSTREL_CONFIG,
// else OSTREL_PROFILE (a profile NAME is the file NAME.cfg in the user's
// configuration directory, $XDG_CONFIG_HOME/ostrelmgr when XDG_CONFIG_HOME
// is absolute, else $HOME/.config/ostrelmgr). Nothing named: none when the
// environment gives all four keys, else ./config.cfg and then the user's
// configuration directory's config.cfg. Errors: --config with --profile,
// OSTREL_CONFIG with OSTREL_PROFILE, a profile name that is not a plain
// name (empty, ".", "..", or holding "/").
Status FindConfig(const ConfigFlags& flags, const ConfigEnv& env, std::vector<ConfigSource>* places);

// What LoadConfig found besides the record.
struct ConfigLoad {
  std::string path;                   // the file read; empty when none was
  // One per unknown key, naming it (when it looks like a key: at most 64
  // letters, digits and "_"; else only its length) and the file; one per
  // file of the working directory skipped as another user's.
  std::vector<std::string> warnings;
};

// The configuration of a run: the file FindConfig's places give, read and
// checked as parse_config does (in the working directory, another user's
// file, or a link of another user, is skipped with a warning and the lookup
// goes on), with the environment's keys (the four and OSTREL_INDICATED_HOST)
// put over the file's before the checks. When nothing is read, the
// environment alone serves if it gives all four keys; otherwise the error is
// the open error of the last place looked at. `optional`: a file that was
// not named and does not exist is no error (version, ETag run without one);
// *cfg then holds the defaults. An error about a key the environment gave
// names its variable instead of the file.
//
// An unknown key gives a warning (in load->warnings, even when loading
// fails later) such as
//   unknown key "thread" in config.cfg (did you mean "threads"?)
//   an unknown key of 80 characters in config.cfg
Status LoadConfig(const ConfigFlags& flags, const ConfigEnv& env, bool optional, Config* cfg,
                  ConfigLoad* load);

}  // namespace ostrel
