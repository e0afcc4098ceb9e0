// The program entry: the global options, help, the configuration, dispatch.
//
// Global options (before the command): --config (also accepted after the
// command name), --profile NAME, -q/--quiet, --log-level N. The
// configuration comes from LoadConfig (config/config.h): the file and the
// OSTREL_* environment. `help config` describes it.
//
// Exit status: 0 on success; 1 when the command failed (its checks failed or
// its run reported a failure), the configuration did not load, the command
// is unknown, or `help` was misused; 2 for an error in the global option or
// in the command's options, and for -h/-help (the command then never runs). Transfer commands end the
// process themselves when a signal stops them: 255 after SIGINT, 143 after
// SIGTERM, 129 after SIGHUP (transfer/interrupt.h).
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/writer.h"
#include "cli/flagset.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "config/config.h"
#include "config/config_help.h"
#include "config/dumpable.h"
#include "log/logext.h"
#include "service/http.h"

namespace {

using namespace ostrel;

// A failed write is kept: main's exit says so (StandardOutputFailure).
void usage() { (void)FdWriter(1).Write(UsageText(Commands())); }

// Commands that need no configuration: without a file they run on the
// defaults (a file that is named or found is still read).
bool NeedsNoConfiguration(const std::string& name) { return name == "version" || name == "ETag"; }

// The global options, before the command name.
struct GlobalOptions {
  std::string conf_path;
  std::string profile;
  bool quiet = false;
  int64_t log_level = 0;
  bool log_level_given = false;
};

// The threshold of the run: --log-level, else the file's log_level, brought
// into 1..6 (2 otherwise); --quiet raises it to errors.
int RunLevel(const GlobalOptions& g, const Config& config) {
  int64_t level = g.log_level_given ? g.log_level : config.LogLevel;
  if (level < logext::LevelDebug || level > logext::LevelFatal) level = logext::LevelInfo;
  if (g.quiet && level < logext::LevelError) level = logext::LevelError;
  return static_cast<int>(level);
}

// Warnings about the configuration go to standard error: standard output
// may be carrying a listing or JSON. -q quiets what goes to standard
// output, not these: a skipped file or a mistyped key would go unseen.
void LogConfigWarnings(const std::vector<std::string>& warnings, const GlobalOptions& g,
                       const Config& config) {
  if (warnings.empty()) return;
  GlobalOptions loud = g;
  loud.quiet = false;
  const int level = RunLevel(loud, config);
  logext::Logger err(std::make_shared<FdWriter>(2), "", logext::FlagStd);
  err.SetOutputLevel(level < logext::LevelInfo ? logext::LevelInfo : level);
  for (const std::string& w : warnings) err.Warn(logext::Caller{}, w);
}

int Main(const std::vector<std::string>& argv) {
  GlobalOptions g;
  FlagSet global;
  global.String(&g.conf_path, "config", "", "specify config path");
  global.String(&g.profile, "profile", "", "read the profile NAME: ~/.config/ostrelmgr/NAME.cfg");
  global.Bool(&g.quiet, "q", false, "print only errors and the command's results");
  global.Bool(&g.quiet, "quiet", false, "print only errors and the command's results");
  global.Int64(&g.log_level, "log-level", 0, "the log level, 1 (debug) to 6; overrides log_level");
  global.Usage = usage;
  if (!global.Parse(argv).ok()) return 2;
  g.log_level_given = global.Visited("log-level");

  const std::vector<std::string>& args = global.Args();
  if (args.empty()) {
    usage();
    return 0;
  }
  if (args[0] == "help") {
    FdWriter out(1), err(2);
    if (args.size() == 2 && args[1] == "config") return out.Write(ConfigHelpText()).ok() ? 0 : 1;
    Status st = Help(std::vector<std::string>(args.begin() + 1, args.end()), Commands(), out, err);
    return st.ok() ? 0 : 1;
  }

  // The command's options are read before the configuration: its help
  // needs none, and --config may follow the command name. Only this
  // command's options are registered; the others are never built.
  Command* cmd = FindCommand(args[0]);
  if (cmd != nullptr) {
    std::string late_conf_path;
    cmd->Flag.String(&late_conf_path, "config", "", "specify config path");
    cmd->Flag.Usage = [cmd] { cmd->Usage(); };
    // A bad option (or -h) has been reported by the parser with the usage:
    // a typo never runs the command, and its help needs no configuration.
    if (!cmd->Flag.Parse(std::vector<std::string>(args.begin() + 1, args.end())).ok()) return 2;
    if (cmd->Flag.Visited("config")) g.conf_path = late_conf_path;
  }

  Config config;
  ConfigLoad load;
  const bool optional = cmd != nullptr && NeedsNoConfiguration(cmd->Name());
  ConfigFlags flags{g.conf_path, global.Visited("profile"), g.profile};
  Status loaded = LoadConfig(flags, ConfigEnv::FromProcess(), optional, &config, &load);
  LogConfigWarnings(load.warnings, g, config);
  config.LogLevel = RunLevel(g, config);
  config.Quiet = g.quiet;
  if (!loaded.ok()) {
    // Under --json standard output is for JSON alone.
    const bool json = cmd != nullptr && cmd->Flag.Visited("json");
    // The failure is returned either way.
    (void)FdWriter(json ? 2 : 1).Write(loaded.message() + "\n");
    return 1;
  }
  logext::Std().SetOutput(std::make_shared<FdWriter>(1));
  logext::Std().SetOutputLevel(static_cast<int>(config.LogLevel));

  if (cmd == nullptr) {
    LOG_ERRORF("ostrelmgr: unknown subcommand %q\nRun 'ostrelmgr help' for usage.\n", args[0]);
    return 1;
  }
  // libcurl is loaded and set up on the main thread, before any command
  // starts a thread; `version` and `ETag` never talk to the service and
  // start without loading it (it costs some 5 ms of CPU).
  if (!NeedsNoConfiguration(cmd->Name())) HttpGlobalInit();
  const bool ok = cmd->Run(*cmd, cmd->Flag.Args(), config).ok();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads the private key: no core dump holds it, and no
  // other process of the user can read it from this one.
  (void)ostrel::MakeNonDumpable();
  // A closed reader of our output (ostrelmgr ... | head) gets EPIPE on the
  // write instead of killing the process mid-transfer.
  signal(SIGPIPE, SIG_IGN);
  // Results go to standard output through stdio in some places and by direct
  // writes (the logger) in others; without a stdio buffer they keep their order.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  int status = Main(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  // A result that could not be written (a full disk, a closed pipe) is a
  // failed run, said once where it can still be read.
  if (const Status out = StandardOutputFailure(); !out.ok()) {
    (void)FdWriter(2).Write("ostrelmgr: " + out.message() + "\n");  // nowhere left to say it
    return 1;
  }
  return status;
}
