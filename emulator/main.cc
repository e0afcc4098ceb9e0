// ostrelemu: runs the local service emulator until SIGINT or SIGTERM.
//
//   ostrelemu --data DIR [--api-port P] [--proxy-port Q] [--write-config FILE]
//             [--vault NAME] [--public-key K] [--private-key S | --private-key-file F]
//             [--max-list-page N] [--tls-cert FILE --tls-key FILE [--tls-ca FILE]]
//             [--latency MS] [--conn-rate BYTES] [--link-rate BYTES]
//
// -h or --help prints the usage, what the emulator serves and every option
// with its text on standard output (the manual page is made from it).
//
// On start it prints the two listening addresses and the text of a
// configuration file for the tool (for vault NAME), and with --write-config
// writes that file (mode 0600) once both listeners are up, so a script may
// wait for the file to appear. With --tls-cert and --tls-key both listeners
// speak TLS and the configuration names https hosts and the ca_file. A private key given on the command line or in
// a file is not printed ("***"): it is only in the written file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/syserror.h"
#include "cli/flagset.h"
#include "emulator/emulator.h"

namespace {

constexpr const char* kUsage =
    "usage: ostrelemu --data DIR [--api-port P] [--proxy-port Q] [--write-config FILE]\n"
    "                 [--vault NAME] [--public-key K] [--private-key S | --private-key-file F]\n"
    "                 [--max-list-page N] [--tls-cert FILE --tls-key FILE [--tls-ca FILE]]\n"
    "                 [--latency MS] [--conn-rate BYTES] [--link-rate BYTES]\n";

constexpr const char* kAbout =
    "Runs a local emulator of the archive-storage service on 127.0.0.1 until\n"
    "SIGINT or SIGTERM: the management API and the data proxy, each on a port\n"
    "of its own, keeping vaults and archives under the --data directory. A\n"
    "control endpoint under /_control/ on the management port injects faults\n"
    "and shows the request log, to loopback clients only.\n";

// The help screen: the usage, kAbout, then one line per option (two blanks,
// "--" and the name padded to 20 characters, its text).
std::string HelpText(const ostrel::FlagSet& flags) {
  std::string s = std::string(kUsage) + "\n" + kAbout + "\nOptions:\n";
  for (const std::string& name : flags.Names()) {
    std::string opt = "--" + name;
    opt.resize(std::max<size_t>(opt.size(), 20), ' ');
    s += "  " + opt + " " + flags.UsageOf(name) + "\n";
  }
  return s;
}

ostrel::Status ReadKeyFile(const std::string& path, std::string* key) {
  std::ifstream in(path);
  if (!in) return ostrel::PathError("open", path, errno);
  std::getline(in, *key);
  while (!key->empty() && (key->back() == '\r' || key->back() == ' ')) key->pop_back();
  if (key->empty()) return ostrel::Status::Error("empty private key in " + path);
  return ostrel::Status::OK();
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::emu::Options opts;
  std::string data, write_config, vault, public_key, private_key, private_key_file;
  std::string tls_cert, tls_key, tls_ca;
  int64_t api_port = 0, proxy_port = 0, max_list_page = 1000, latency_ms = 0, conn_rate = 0,
          link_rate = 0;

  ostrel::FlagSet flags;
  flags.String(&data, "data", "", "directory holding the emulator's storage (required)");
  flags.Int64(&api_port, "api-port", 0, "port of the management API (0: a free port)");
  flags.Int64(&proxy_port, "proxy-port", 0, "port of the data proxy (0: a free port)");
  flags.String(&write_config, "write-config", "",
               "write a configuration file for the tool here (mode 0600) once both ports listen");
  flags.String(&vault, "vault", "demo",
               "vault named by the configuration's indicated_host (default demo)");
  flags.String(&public_key, "public-key", ostrel::emu::kDefaultPublicKey,
               "the account's public key (default: the built-in test key)");
  flags.String(&private_key, "private-key", ostrel::emu::kDefaultPrivateKey,
               "the account's private key (default: the built-in test key)");
  flags.String(&private_key_file, "private-key-file", "", "read the private key from this file");
  flags.Int64(&max_list_page, "max-list-page", 1000, "most archives in one list page");
  flags.String(&tls_cert, "tls-cert", "",
               "serve both ports over TLS with this PEM certificate chain (names 127.0.0.1 and "
               "*.ostrelemu.local)");
  flags.String(&tls_key, "tls-key", "", "the PEM private key of --tls-cert");
  flags.String(&tls_ca, "tls-ca", "",
               "the PEM bundle the written configuration trusts as ca_file (default: --tls-cert)");
  flags.Int64(&latency_ms, "latency", 0,
              "wait this many milliseconds before each reply's first byte, as a round trip "
              "over a wide-area link would, and as long again before a new connection's "
              "first reply, for its handshake (0: off)");
  flags.Int64(&conn_rate, "conn-rate", 0,
              "each connection sends and receives at most this many bytes per second, each "
              "direction on its own (0: unlimited)");
  flags.Int64(&link_rate, "link-rate", 0,
              "all connections together send and receive at most this many bytes per second, "
              "each direction on its own, as the one line they share (0: unlimited)");
  // The parser's own message comes first; the usage or help follows once
  // Parse has told a failure from a request for help.
  flags.Usage = [] {};
  std::vector<std::string> args(argv + 1, argv + argc);
  if (ostrel::Status parsed = flags.Parse(args); !parsed.ok()) {
    if (parsed.message() == ostrel::FlagSet::kErrHelp) {
      std::fputs(HelpText(flags).c_str(), stdout);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (data.empty() || !flags.Args().empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (api_port < 0 || api_port > 65535 || proxy_port < 0 || proxy_port > 65535) {
    std::fprintf(stderr, "ostrelemu: ports are 0 to 65535\n");
    return 2;
  }
  if (max_list_page < 1) {
    std::fprintf(stderr, "ostrelemu: --max-list-page must be at least 1\n");
    return 2;
  }
  if (latency_ms < 0 || latency_ms > 3600000 || conn_rate < 0 || link_rate < 0) {
    std::fprintf(stderr,
                 "ostrelemu: --latency is 0 to 3600000 ms, --conn-rate and --link-rate 0 or more\n");
    return 2;
  }
  if (tls_cert.empty() != tls_key.empty() || (tls_cert.empty() && !tls_ca.empty())) {
    std::fprintf(stderr, "ostrelemu: --tls-cert and --tls-key go together (--tls-ca needs both)\n");
    return 2;
  }
  const bool custom_key = flags.Visited("private-key") || !private_key_file.empty();
  if (!private_key_file.empty()) {
    ostrel::Status st = ReadKeyFile(private_key_file, &private_key);
    if (!st.ok()) {
      std::fprintf(stderr, "ostrelemu: %s\n", st.message().c_str());
      return 1;
    }
  }

  opts.data_dir = data;
  opts.api_port = static_cast<int>(api_port);
  opts.proxy_port = static_cast<int>(proxy_port);
  opts.public_key = public_key;
  opts.private_key = private_key;
  opts.max_list_page = max_list_page;
  opts.max_logged_requests = 100000;
  opts.tls_cert = tls_cert;
  opts.tls_key = tls_key;
  opts.tls_ca = tls_ca;
  opts.latency_ms = latency_ms;
  opts.conn_rate = conn_rate;
  opts.link_rate = link_rate;

  // Every thread started from here on inherits the blocked signals, so they
  // are taken by sigwait below and nowhere else.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ostrel::emu::Emulator emu(opts);
  ostrel::Status st = emu.Start();
  if (!st.ok()) {
    std::fprintf(stderr, "ostrelemu: %s\n", st.message().c_str());
    return 1;
  }
  std::printf("ostrelemu: storage under %s\n", data.c_str());
  const char* scheme = opts.tls() ? "https://" : "";
  std::printf("management API on %s%s:%d (control endpoint under /_control/)\n", scheme,
              opts.host.c_str(), emu.api_port());
  std::printf("data proxy on %s%s:%d\n", scheme, opts.host.c_str(), emu.proxy_port());
  if (!write_config.empty()) {
    st = ostrel::WriteFileAtomic(write_config, emu.ConfigText(vault, true), 0600);
    if (!st.ok()) {
      std::fprintf(stderr, "ostrelemu: %s\n", st.message().c_str());
      return 1;
    }
    std::printf("configuration for vault %s written to %s:\n", vault.c_str(), write_config.c_str());
  } else {
    std::printf("configuration for vault %s:\n", vault.c_str());
  }
  std::fputs(emu.ConfigText(vault, !custom_key).c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  emu.Stop();
  return 0;
}
