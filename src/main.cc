// The program entry: the global options, help, the configuration, dispatch.
//
// Global options (before the command): --config (also accepted after the
// command name), --profile NAME, -q/--quiet, --log-level N, --log-file PATH,
// --metrics-file PATH, --version (the `version` command). The configuration
// comes from LoadConfig (config/config.h): the file and the OSTREL_*
// environment. `help config` describes it.
//
// Exit status: 0 on success, and for a command's -h/-help/--help (its help
// on standard output; the command never runs); 1 when the command failed
// (its checks failed or its run reported a failure), the configuration did
// not load, the log file could not be opened, the command is unknown, or
// `help` was misused; 2 for an error in the global option (the global -h
// included) or in the command's options. Transfer commands end the process
// themselves when a signal stops them: 255 after SIGINT, 143 after SIGTERM,
// 129 after SIGHUP (transfer/interrupt.h).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/scope_guard.h"
#include "base/writer.h"
#include "cli/flagset.h"
#include "cli/usage.h"
#include "commands/commands.h"
#include "config/config.h"
#include "config/config_help.h"
#include "config/dumpable.h"
#include "local/run_record.h"
#include "log/logext.h"
#include "log/logrotate.h"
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
  std::string log_file;
  std::string metrics_file;
  bool version = false;
};

// The configured threshold: --log-level, else the file's log_level,
// brought into 1..6 (2 otherwise). The log file keeps it.
int ConfiguredLevel(const GlobalOptions& g, const Config& config) {
  int64_t level = g.log_level_given ? g.log_level : config.LogLevel;
  if (level < logext::LevelDebug || level > logext::LevelFatal) level = logext::LevelInfo;
  return static_cast<int>(level);
}

// The threshold of the terminal: the configured one; --quiet raises it to errors.
int RunLevel(const GlobalOptions& g, const Config& config) {
  int level = ConfiguredLevel(g, config);
  if (g.quiet && level < logext::LevelError) level = logext::LevelError;
  return level;
}

// Defaults of the log file's rotation.
constexpr int64_t kLogMaxSize = 10 << 20;
constexpr int64_t kLogMaxFiles = 5;

// The log file the run asks for: --log-file, else OSTREL_LOG_FILE, else the
// configuration's log_file ("" for none).
std::string LogFilePath(const GlobalOptions& g, const Config* config) {
  if (!g.log_file.empty()) return g.log_file;
  if (const char* env = std::getenv("OSTREL_LOG_FILE"); env != nullptr && *env != '\0') return env;
  return config != nullptr ? config->LogFile : std::string();
}

// Opens the log file of `path` with the rotation of `config`, read from
// `config_path` (the defaults when `config` is null). A failure names the
// file at fault.
Status OpenLogFile(const std::string& path, const Config* config, const std::string& config_path,
                   int level, std::shared_ptr<logext::RotateLogger>* file) {
  int64_t size = config != nullptr ? config->LogMaxSize : 0;
  int64_t files = config != nullptr ? config->LogMaxFiles : 0;
  if (size < 0) return Status::Error("invalid log_max_size in the config: " + config_path);
  if (files < 0) return Status::Error("invalid log_max_files in the config: " + config_path);
  Status st;
  *file = logext::RotateLogger::OpenFile(path, size > 0 ? size : kLogMaxSize,
                                         files > 0 ? files : kLogMaxFiles, level, &st);
  if (!st.ok()) return Status::Error("log file: " + st.message());
  return Status::OK();
}

// The commands whose end --metrics-file records: the transfers, and the
// snapshot commands (those that are built in).
bool Recorded(const std::string& name) {
  static const char* const kNames[] = {"PutArchive",      "MputArchive", "MDownloadArchive",
                                       "DownloadArchive", "Sync",        "Backup",
                                       "RestoreSnapshot", "ForgetSnapshot", "CheckBackup"};
  for (const char* n : kNames)
    if (name == n) return true;
  return false;
}

// Whether `a` and `b` are one edit apart (a letter added, removed or
// replaced), or the same, letter case aside.
bool OneEditApart(std::string_view a, std::string_view b) {
  auto lower = LowerAscii;
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  size_t i = 0;
  while (i < a.size() && lower(a[i]) == lower(b[i])) ++i;
  if (i == a.size()) return true;  // equal, or b has one letter more at the end
  if (a.size() == b.size()) {  // one letter replaced
    for (size_t k = i + 1; k < a.size(); ++k)
      if (lower(a[k]) != lower(b[k])) return false;
    return true;
  }
  for (size_t k = i; k < a.size(); ++k)  // one letter more in b at i
    if (lower(a[k]) != lower(b[k + 1])) return false;
  return true;
}

// The command `name` was probably meant to be: one of the same letters in
// another case first, else the first of the table one edit away; "" for none.
std::string Suggestion(const std::string& name) {
  std::vector<std::string> names;
  for (const Command* c : Commands())
    if (c->Runable()) names.push_back(c->Name());
  names.push_back("help");
  for (const std::string& n : names)
    if (EqualFold(n, name)) return n;
  for (const std::string& n : names)
    if (OneEditApart(n, name)) return n;
  return "";
}

// Warnings about the configuration go to standard error: standard output
// may be carrying a listing or JSON. -q quiets what goes to standard
// output, not these: a skipped file or a mistyped key would go unseen.
void LogConfigWarnings(const std::vector<std::string>& warnings, const GlobalOptions& g,
                       const Config& config) {
  if (warnings.empty()) return;
  const int level = ConfiguredLevel(g, config);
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
  global.String(&g.log_file, "log-file", "", "every log line also goes to this file; overrides log_file");
  global.String(&g.metrics_file, "metrics-file", "",
                "a transfer command writes its run record here, in the textfile collector's format");
  global.Bool(&g.version, "version", false, "print ostrelmgr version");
  global.Usage = usage;
  if (!global.Parse(argv).ok()) return 2;
  g.log_level_given = global.Visited("log-level");

  std::vector<std::string> args = global.Args();
  if (g.version) args.insert(args.begin(), "version");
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
  Status parsed;
  if (cmd != nullptr) {
    std::string late_conf_path;
    cmd->Flag.String(&late_conf_path, "config", "", "specify config path");
    cmd->Flag.Usage = [cmd] { cmd->Usage(); };
    parsed = cmd->Flag.Parse(std::vector<std::string>(args.begin() + 1, args.end()));
    // -h has printed the help it asked for; nothing runs.
    if (!parsed.ok() && cmd->Flag.HelpRequested()) return 0;
    if (parsed.ok() && cmd->Flag.Visited("config")) g.conf_path = late_conf_path;
  }

  // The run record: written at the end of the run, whatever ends it (a
  // failure before the command starts included).
  std::unique_ptr<RunRecord> record;
  if (!g.metrics_file.empty() && cmd != nullptr && Recorded(cmd->Name())) {
    record = std::make_unique<RunRecord>(g.metrics_file, cmd->Name(), cmd->Flag.TextOf("vault"));
    RunRecord::SetActive(record.get());
  }
  ScopeGuard inactive([] { RunRecord::SetActive(nullptr); });
  if (!g.metrics_file.empty() && cmd != nullptr && !record && parsed.ok()) {
    // A note on standard error: the run goes on whether or not it is read.
    (void)FdWriter(2).Write("ostrelmgr: --metrics-file: " + cmd->Name() +
                      " writes no run record (only the transfer and snapshot commands do)\n");
  }
  auto finish = [&record](int status) {
    // Results that could not be written fail the run (main says so).
    if (status == 0 && !StandardOutputFailure().ok()) status = 1;
    if (record) {
      if (Status st = record->Finish(status == 0); !st.ok()) LOG_ERROR("metrics file: ", st);
    }
    return status;
  };

  if (!parsed.ok()) {
    // A bad option has been reported by the parser with the usage: a typo
    // never runs the command.
    const std::string& undefined = cmd->Flag.Undefined();
    if (!undefined.empty() && !global.UsageOf(undefined).empty()) {
      // A hint after the parser's own message; the exit status says the rest.
      (void)FdWriter(2).Write("-" + undefined + " is a global option: put it before the command\n");
    }
    return finish(2);
  }

  Config config;
  ConfigLoad load;
  // An unknown command is told as such (with a suggestion) even where no
  // configuration file is found yet.
  const bool optional = cmd == nullptr || NeedsNoConfiguration(cmd->Name());
  ConfigFlags flags{g.conf_path, global.Visited("profile"), g.profile};
  Status loaded = LoadConfig(flags, ConfigEnv::FromProcess(), optional, &config, &load);
  LogConfigWarnings(load.warnings, g, config);
  const int file_level = ConfiguredLevel(g, config);
  config.LogLevel = RunLevel(g, config);
  config.Quiet = g.quiet;
  const bool json = cmd != nullptr && cmd->Flag.Visited("json");
  if (!loaded.ok()) {
    // Under --json standard output is for JSON alone.
    // The failure is returned either way.
    (void)FdWriter(json ? 2 : 1).Write(loaded.message() + "\n");
    // A log file named outside the configuration hears of it too.
    std::shared_ptr<logext::RotateLogger> file;
    if (const std::string path = LogFilePath(g, nullptr); !path.empty() &&
        OpenLogFile(path, nullptr, "", file_level, &file).ok()) {
      (void)file->Output("", logext::LevelError, logext::Caller{}, loaded.message());
    }
    return finish(1);
  }
  // The log file: every line at the configured level, whatever -q or
  // --json do to the terminal. One that cannot be opened stops the run
  // before anything is done (on standard error: the output of a job that
  // writes a log file is often thrown away).
  if (const std::string path = LogFilePath(g, &config); !path.empty()) {
    std::shared_ptr<logext::RotateLogger> file;
    if (Status st = OpenLogFile(path, &config, load.path, file_level, &file); !st.ok()) {
      (void)FdWriter(2).Write("ostrelmgr: " + st.message() + "\n");  // the failure is returned either way
      return finish(1);
    }
    // The warnings about the configuration, written on standard error
    // before the file was known, go there too.
    for (const std::string& w : load.warnings)
      (void)file->Output("", logext::LevelWarn, logext::Caller{}, w);
    logext::Std().SetCopy(file, file_level);
  }
  logext::Std().SetOutput(std::make_shared<FdWriter>(1));
  logext::Std().SetOutputLevel(static_cast<int>(config.LogLevel));

  if (cmd == nullptr) {
    const std::string suggestion = Suggestion(args[0]);
    LOG_ERRORF("ostrelmgr: unknown subcommand %q\nRun 'ostrelmgr help' for usage.\n%s", args[0],
               suggestion.empty() ? std::string() : "did you mean " + GoQuote(suggestion) + "?\n");
    return 1;
  }
  // libcurl is loaded and set up on the main thread, before any command
  // starts a thread; `version` and `ETag` never talk to the service and
  // start without loading it (it costs some 5 ms of CPU).
  if (!NeedsNoConfiguration(cmd->Name())) HttpGlobalInit();
  return finish(cmd->Run(*cmd, cmd->Flag.Args(), config).ok() ? cmd->ExitCode : 1);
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
