#include "config/config_help.h"

namespace ostrel {

std::string ConfigHelpText() {
  return R"(
The configuration: a JSON object in a file, the environment, or both.

Keys (matched exactly, else regardless of letter case):
  public_key      the account's public key (required)
  private_key     the account's secret key (required); it signs, it is never sent
  api_host        the management API: [https://]host[:port][/path] (required)
  proxy_host      the data proxy: [https://]host-or-IP[:port] (required)
  indicated_host  the host name sent to the proxy when proxy_host is an IP address
  log_level       1 debug (with file and line), 2 info, 3 warn, 4 error, 5-6 silent;
                  other values mean 2
  port            the proxy's port when proxy_host has none: 80 (443 for https://)
                  when absent or not positive
  threads         files transferred at once by directory uploads and Sync: 20 unless
                  1 to 999
  ca_file         a PEM file of the certificates trusted for TLS, in place of the
                  system's store
  log_file        every log line also goes to this file (--log-file and
                  OSTREL_LOG_FILE come first)
  log_max_size    the log file is rotated at this many bytes: 10485760 (10 MiB)
                  when absent or 0
  log_max_files   log files kept, the current one included: 5 when absent or 0

Where the file is, the first that applies:
  1. --config PATH (before the command, or after its name)
  2. --profile NAME (before the command): the profile's file,
     ${XDG_CONFIG_HOME:-~/.config}/ostrelmgr/NAME.cfg
  3. OSTREL_CONFIG=PATH
  4. OSTREL_PROFILE=NAME, as --profile
  5. no file, when OSTREL_PUBLIC_KEY, OSTREL_PRIVATE_KEY, OSTREL_API_HOST and
     OSTREL_PROXY_HOST are all set
  6. config.cfg in the working directory, when it is there and yours (another
     user's is skipped with a warning)
  7. ${XDG_CONFIG_HOME:-~/.config}/ostrelmgr/config.cfg
A named file must exist. --config with --profile (or OSTREL_CONFIG with
OSTREL_PROFILE) is an error; a profile NAME is a plain name (no "/", not "."
or ".."). A file is read only when it belongs to you (or root) and neither
group nor others can write to it; keep it readable by you alone (chmod 600),
as it holds the private key.

Environment:
  OSTREL_CONFIG          the configuration file, when the command line names none
  OSTREL_PROFILE         a profile, likewise
  OSTREL_PUBLIC_KEY      over the file's public_key
  OSTREL_PRIVATE_KEY     over the file's private_key
  OSTREL_API_HOST        over the file's api_host
  OSTREL_PROXY_HOST      over the file's proxy_host
  OSTREL_INDICATED_HOST  over the file's indicated_host
  OSTREL_LOG_FILE        the log file, over the file's log_file (--log-file first)
  XDG_CONFIG_HOME        the configuration directory's parent, when absolute
                         (~/.config otherwise)
  HOME                   where ~/.config and the state directory ~/.ostrel lie
)";
}

}  // namespace ostrel
