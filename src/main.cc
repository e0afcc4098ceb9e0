// The program entry: the global option, help, the configuration, dispatch.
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
#include "log/logext.h"
#include "service/http.h"

namespace {

using namespace ostrel;

void usage() { FdWriter(1).Write(UsageText(Commands())); }

int Main(const std::vector<std::string>& argv) {
  // Registers every command's options; the table is complete from here on.
  std::vector<Command*>& commands = Commands();

  std::string conf_path;
  FlagSet global;
  global.String(&conf_path, "config", "", "specify config path");
  global.Usage = usage;
  if (!global.Parse(argv).ok()) return 2;

  const std::vector<std::string>& args = global.Args();
  if (args.empty()) {
    usage();
    return 0;
  }
  if (args[0] == "help") {
    FdWriter out(1), err(2);
    Status st = Help(std::vector<std::string>(args.begin() + 1, args.end()), commands, out, err);
    return st.ok() ? 0 : 1;
  }

  Config config;
  if (Status st = parse_config(conf_path, &config); !st.ok()) {
    FdWriter(1).Write(st.message() + "\n");
    return 1;
  }
  logext::Std().SetOutput(std::make_shared<FdWriter>(1));
  if (config.LogLevel < logext::LevelDebug || config.LogLevel > logext::LevelFatal)
    config.LogLevel = logext::LevelInfo;
  logext::Std().SetOutputLevel(static_cast<int>(config.LogLevel));

  // libcurl is loaded and set up on the main thread, before any command
  // starts a thread; `version` and `ETag` never talk to the service and
  // start without loading it (it costs some 5 ms of CPU).
  if (args[0] != "version" && args[0] != "ETag") HttpGlobalInit();
  for (Command* cmd : commands) {
    if (cmd->Name() != args[0] || !cmd->Runable()) continue;
    cmd->Flag.Usage = [cmd] { cmd->Usage(); };
    // A bad option (or -h) has been reported by the parser with the usage:
    // a typo never runs the command.
    if (!cmd->Flag.Parse(std::vector<std::string>(args.begin() + 1, args.end())).ok()) return 2;
    return cmd->Run(*cmd, cmd->Flag.Args(), config).ok() ? 0 : 1;
  }
  LOG_ERRORF("ostrelmgr: unknown subcommand %q\nRun 'ostrelmgr help' for usage.\n", args[0]);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader of our output (ostrelmgr ... | head) gets EPIPE on the
  // write instead of killing the process mid-transfer.
  signal(SIGPIPE, SIG_IGN);
  // Results go to standard output through stdio in some places and by direct
  // writes (the logger) in others; without a stdio buffer they keep their order.
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  int status = Main(std::vector<std::string>(argv + 1, argv + argc));
  std::fflush(stdout);
  return status;
}
