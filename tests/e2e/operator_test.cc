// What an operator scripts around: the log file, the run record for
// monitoring, and the help a mistyped command line gets. The built binary
// against the emulator, a fresh HOME per test; the run record is read by
// an independent parser of the text format (Debian's prometheus_client).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;
using emu::RequestRecord;

// Debian's parser, run by Debian's own interpreter (another python3 may
// come first on PATH without Debian's packages).
constexpr const char* kPython = "/usr/bin/python3";

bool HaveParser() {
  return std::system((std::string(kPython) +
                      " -c 'import prometheus_client.parser' >/dev/null 2>&1")
                         .c_str()) == 0;
}

class OperatorTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  int64_t Requests() { return emulator().requests().Count([](const RequestRecord&) { return true; }); }

  // The samples of a metrics file as the independent parser reads them:
  // "name{label=value,...}" (labels sorted) -> value, and each family's type.
  struct Parsed {
    bool ok = false;
    std::string error;
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
  };
  Parsed Parse(const std::string& path) {
    const std::string script = WriteFile("parse.py", R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(open(sys.argv[1]).read()):
    print("type", fam.name, fam.type)
    for s in fam.samples:
        labels = ",".join("%s=%s" % kv for kv in sorted(s.labels.items()))
        print("sample", "%s{%s}" % (s.name, labels), repr(float(s.value)))
)");
    Parsed p;
    const std::string out_path = Path("parsed.txt");
    const std::string cmd = std::string(kPython) + " " + script + " " + path + " >" + out_path + " 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string out = ReadFile(out_path);
    if (rc != 0) {
      p.error = out;
      return p;
    }
    std::istringstream in(out);
    for (std::string kind, a, b; in >> kind >> a >> b;) {
      if (kind == "type") p.types[a] = b;
      if (kind == "sample") p.samples[a] = std::stod(b);
    }
    p.ok = true;
    return p;
  }
  // The samples every record has, for `command` on `vault`.
  static std::string Key(const std::string& name, const std::string& command,
                         const std::string& extra = "") {
    return name + "{command=" + command + extra + ",vault=v}";
  }
  static std::string Files(const std::string& command, const std::string& outcome) {
    return "ostrelmgr_files{command=" + command + ",outcome=" + outcome + ",vault=v}";
  }
  // Checks the five outcomes and the bytes of a record.
  static void ExpectCounts(const Parsed& p, const std::string& command, double sent,
                           double up_to_date, double skipped, double failed, double deleted,
                           double bytes) {
    EXPECT_EQ(p.samples.at(Files(command, "sent")), sent);
    EXPECT_EQ(p.samples.at(Files(command, "up_to_date")), up_to_date);
    EXPECT_EQ(p.samples.at(Files(command, "skipped")), skipped);
    EXPECT_EQ(p.samples.at(Files(command, "failed")), failed);
    EXPECT_EQ(p.samples.at(Files(command, "deleted")), deleted);
    EXPECT_EQ(p.samples.at(Key("ostrelmgr_bytes_sent", command)), bytes);
  }
};

// Files named name, name.1, name.2, ... in the directory of `path`.
std::vector<std::string> LogFiles(const std::string& path) {
  std::vector<std::string> out;
  const std::string base = fs::path(path).filename().string();
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    const std::string n = e.path().filename().string();
    if (n == base || n.rfind(base + ".", 0) == 0) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The log file has every line at the configured level whatever the terminal
// is told (-q, --json), rotates past log_max_size keeping log_max_files in
// all, and each file is 0600 whatever the umask.
TEST_F(OperatorTest, LogFileRotatesKeepsItsCountAndHasEveryLine) {
  WriteConfig("v", "config.cfg", R"({"log_max_size": 2048, "log_max_files": 3})");
  for (int i = 0; i < 20; i++) WriteFile("data/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  const std::string log = Path("logs/ostrelmgr.log");
  fs::create_directories(Path("logs"));

  RunResult r = Run({"-q", "--log-file", log, "Sync", "--vault", "v", "--dir", Path("data")});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << r.out;  // the terminal is quiet

  const std::vector<std::string> files = LogFiles(log);
  EXPECT_EQ(files, (std::vector<std::string>{"ostrelmgr.log", "ostrelmgr.log.1", "ostrelmgr.log.2"}));
  for (const std::string& f : files) {
    struct stat sb;
    ASSERT_EQ(stat(Path("logs/" + f).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
    EXPECT_LT(sb.st_size, 2048 + 512) << f;  // past the size by one line at most
    EXPECT_GT(sb.st_size, 0) << f;
  }
  // The newest file ends the run as the terminal would have shown it.
  const std::string last = ReadFile(log);
  EXPECT_NE(last.find("[INFO]summary: 20 files sent"), std::string::npos) << last;
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} \[(INFO|WARN|ERROR)\].*)");
  std::istringstream in(ReadFile(Path("logs/ostrelmgr.log.1")));
  int lines = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] < '0' || l[0] > '9') continue;  // a message of several lines
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    lines++;
  }
  EXPECT_GT(lines, 5);

  // Under --json the terminal has JSON alone; the file still gets the lines.
  WriteFile("data/new.txt", "new");
  r = Run({"--log-file", log, "Sync", "--vault", "v", "--dir", Path("data"), "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.find("[INFO]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"summary\":true"), std::string::npos) << r.out;
  EXPECT_NE(ReadFile(log).find("[INFO]summary: 1 files sent"), std::string::npos) << ReadFile(log);
  EXPECT_EQ(LogFiles(log).size(), 3u);
}

// The three ways to name the log file, in their order; one that cannot be
// opened stops the run before any request, naming it.
TEST_F(OperatorTest, LogFileNamedByOptionEnvironmentOrConfiguration) {
  for (const char* f : {"a1", "a2", "a3", "a4"}) WriteFile(std::string(f) + ".txt", f);
  const std::string by_config = Path("by-config.log"), by_env = Path("by-env.log"),
                    by_option = Path("by-option.log");
  WriteConfig("v", "config.cfg", R"({"log_file": ")" + by_config + R"("})");
  RunOptions env;
  env.env = {"OSTREL_LOG_FILE=" + by_env};

  RunResult r = Run({"PutArchive", "--vault", "v", "--file", "a1.txt", "--archive", "a1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Run({"PutArchive", "--vault", "v", "--file", "a2.txt", "--archive", "a2"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Run({"--log-file", by_option, "PutArchive", "--vault", "v", "--file", "a3.txt", "--archive", "a3"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_NE(ReadFile(by_config).find("Put [ a1.txt ] success"), std::string::npos) << ReadFile(by_config);
  EXPECT_EQ(ReadFile(by_config).find("a2"), std::string::npos);
  EXPECT_NE(ReadFile(by_env).find("Put [ a2.txt ] success"), std::string::npos) << ReadFile(by_env);
  EXPECT_EQ(ReadFile(by_env).find("a3"), std::string::npos);
  EXPECT_NE(ReadFile(by_option).find("Put [ a3.txt ] success"), std::string::npos) << ReadFile(by_option);

  const int64_t before = Requests();
  ASSERT_EQ(symlink("/etc/passwd", Path("link.log").c_str()), 0);
  for (const std::string& bad : {Path("no/such/dir.log"), Path("link.log"), Path("")}) {
    SCOPED_TRACE(bad);
    r = Run({"--log-file", bad, "PutArchive", "--vault", "v", "--file", "a4.txt", "--archive", "a4"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(r.err.rfind("ostrelmgr: log file: open " + bad + ": ", 0) == 0) << r.err;
  }
  WriteConfig("v", "config.cfg", R"({"log_max_files": -1})");
  r = Run({"--log-file", by_option, "PutArchive", "--vault", "v", "--file", "a4.txt", "--archive", "a4"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.err, "ostrelmgr: invalid log_max_files in the config: config.cfg\n");
  EXPECT_EQ(Requests(), before);
}

// The run record after a success, a failure and an interrupt, read by the
// independent parser: each gauge typed, labelled with the command and the
// vault, the counts of what happened.
TEST_F(OperatorTest, MetricsFileAfterSuccessFailureAndInterrupt) {
  if (!HaveParser()) GTEST_SKIP() << kPython << " has no prometheus_client (python3-prometheus-client)";
  const std::string prom = Path("metrics/ostrelmgr.prom");
  fs::create_directories(Path("metrics"));
  WriteFile("data/a.txt", "alpha");
  WriteFile("data/b.txt", "bravo!");

  RunResult r = Run({"--metrics-file", prom, "Sync", "--vault", "v", "--dir", Path("data")});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  Parsed p = Parse(prom);
  ASSERT_TRUE(p.ok) << p.error;
  for (const char* name : {"ostrelmgr_last_run_timestamp_seconds", "ostrelmgr_last_run_success",
                           "ostrelmgr_last_run_duration_seconds", "ostrelmgr_files", "ostrelmgr_bytes_sent"}) {
    EXPECT_EQ(p.types[name], "gauge") << name;
  }
  EXPECT_EQ(p.samples.at(Key("ostrelmgr_last_run_success", "Sync")), 1);
  const double now = static_cast<double>(time(nullptr));
  EXPECT_NEAR(p.samples.at(Key("ostrelmgr_last_run_timestamp_seconds", "Sync")), now, 120);
  EXPECT_GE(p.samples.at(Key("ostrelmgr_last_run_duration_seconds", "Sync")), 0);
  ExpectCounts(p, "Sync", 2, 0, 0, 0, 0, 11);
  EXPECT_EQ(p.samples.size(), 9u);

  // One file up to date, one new that the service refuses, one deleted.
  WriteFile("data/c.txt", "charlie");
  fs::remove(Path("data/b.txt"));
  emu::Fault refuse;
  refuse.kind = Kind::kInit;
  refuse.status = 403;
  refuse.count = -1;
  emulator().faults().Add(refuse);
  r = Run({"--metrics-file", prom, "Sync", "--vault", "v", "--dir", Path("data"), "--delete"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  p = Parse(prom);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.samples.at(Key("ostrelmgr_last_run_success", "Sync")), 0);
  ExpectCounts(p, "Sync", 0, 1, 0, 1, 0, 0);  // a failed file deletes nothing
  emulator().faults().Clear();

  // An interrupt: SIGTERM while the second block of a file is held.
  MakeRandomFile("big/big.bin", BLKSIZE + 100, 3);
  StallPartsFrom(1);
  RunOptions opts;
  opts.interrupt_when = AfterFinished(Kind::kPart, emulator().requests().CountFinished(Kind::kPart) + 1);
  opts.interrupt_signal = SIGTERM;
  const std::string log = Path("interrupted.log");
  r = Run({"-q", "--log-file", log, "--metrics-file", prom, "MputArchive", "--vault", "v", "--file",
           Path("big/big.bin"), "--archive", "big", "--threads", "1"},
          opts);
  EXPECT_EQ(r.exit_code, 143) << r.Describe();
  // The note on what was kept: on standard error under -q, and in the log file.
  EXPECT_NE(r.err.find("[WARN]interrupted by SIGTERM: "), std::string::npos) << r.Describe();
  EXPECT_NE(ReadFile(log).find("[WARN]interrupted by SIGTERM: "), std::string::npos) << ReadFile(log);
  p = Parse(prom);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.samples.at(Key("ostrelmgr_last_run_success", "MputArchive")), 0);
  ExpectCounts(p, "MputArchive", 0, 0, 0, 0, 0, 0);
  // A command that writes no record says so and leaves the last one alone.
  const std::string before = ReadFile(prom);
  r = Run({"--metrics-file", prom, "GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.err, "ostrelmgr: --metrics-file: GetArchiveList writes no run record (only the "
                   "transfer and snapshot commands do)\n");
  EXPECT_EQ(ReadFile(prom), before);
  // Only the record is left in the directory: no temporary file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Path("metrics"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"ostrelmgr.prom"});
}

// A command's -h, -help and --help print its help on standard output and
// exit 0, with no configuration, nothing run and nothing written.
TEST_F(OperatorTest, EveryCommandsHelpExitsZeroAndRunsNothing) {
  fs::remove(Path("config.cfg"));
  int commands = 0;
  for (Command* c : Commands()) {
    if (!c->Runable()) continue;
    ++commands;
    for (const char* h : {"-h", "-help", "--help"}) {
      SCOPED_TRACE(c->Name() + " " + h);
      RunResult r = Run({c->Name(), h});
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(r.out, UsageScreen(c->Name()));
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_GE(commands, 13);
  EXPECT_EQ(Requests(), 0);
  EXPECT_TRUE(fs::is_empty(home())) << "HOME got files";
  // The global -h keeps its status.
  RunResult r = Run({"-h"});
  EXPECT_EQ(r.exit_code, 2);
}

TEST_F(OperatorTest, VersionOptionIsTheVersionCommand) {
  RunResult v = Run({"version"});
  RunResult r = Run({"--version"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, v.out);
  EXPECT_NE(r.out.find("version"), std::string::npos);
}

// An unknown command gets a suggestion for another letter case or one edit;
// even where no configuration file is found.
TEST_F(OperatorTest, UnknownCommandSuggestsTheNearestOne) {
  fs::remove(Path("config.cfg"));
  const std::pair<std::string, std::string> cases[] = {
      {"sync", "Sync"},        {"Synk", "Sync"},  {"ETAG", "ETag"},
      {"PutArchiv", "PutArchive"}, {"Mputarchive", "MputArchive"}, {"hepl", ""},
      {"Frobnicate", ""},
  };
  for (const auto& [typed, meant] : cases) {
    SCOPED_TRACE(typed);
    RunResult r = Run({typed, "--vault", "v"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    std::string want = "[ERROR]ostrelmgr: unknown subcommand \"" + typed +
                       "\"\nRun 'ostrelmgr help' for usage.\n";
    if (!meant.empty()) want += "did you mean \"" + meant + "\"?\n";
    EXPECT_EQ(r.Out(), want);
  }
  EXPECT_EQ(Requests(), 0);
}

// A global option after the command: the parser's message, then where it goes.
TEST_F(OperatorTest, GlobalOptionAfterTheCommandGetsAHint) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-q"}, "q"},
      {{"--quiet"}, "quiet"},
      {{"--log-level", "1"}, "log-level"},
      {{"--log-file=x.log"}, "log-file"},
      {{"--metrics-file", "m.prom"}, "metrics-file"},
      {{"--version"}, "version"},
  };
  for (const auto& [opt, name] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> args = {"Sync", "--vault", "v"};
    args.insert(args.end(), opt.begin(), opt.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 2) << r.Describe();
    EXPECT_EQ(r.err, "flag provided but not defined: -" + name + "\n-" + name +
                         " is a global option: put it before the command\n");
    EXPECT_EQ(r.out, UsageScreen("Sync"));
  }
  // An option that is nobody's gets no hint.
  RunResult r = Run({"Sync", "--vault", "v", "--bogus"});
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n");
  EXPECT_EQ(Requests(), 0);
}

}  // namespace
}  // namespace ostrel::e2e
