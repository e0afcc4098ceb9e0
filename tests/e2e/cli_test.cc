// The command shell end to end: the built binary's screens, messages and exit
// statuses. No service is needed for any of these.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "e2e/harness.h"

namespace {

// Spawns the built binary as a child process and compares its exit status, standard output and
// standard error with exact texts. SetUp makes a fresh temporary tree with home/ and work/. Tests
// place input files in work/, then Run starts the child there and hands back a Result. Runs within
// one test share that tree, so a file written, renamed or given a new mode between two calls
// changes what the later run sees. Long screens are compared with golden files, short messages
// with literals in the tests.
struct Result {
  int code = -1;  // exit status; -1 when a signal ended the child
  // Stays 0 unless a signal ended the child. Run also returns code -1 with sig 0 when the spawn
  // itself failed.
  int sig = 0;
  std::string out, err;
  std::string Describe() const {
    return "exit " + std::to_string(code) + " signal " + std::to_string(sig) + "\n--- stdout\n" + out +
           "--- stderr\n" + err;
  }
  // stdout with the date and time of each log line removed.
  std::string Log() const {
    // Matches a stamp at the start of the text or just after a newline, so one in the middle of a
    // line stays. The captured newline is put back through $1: a line made of a stamp and
    // "[ERROR]x" becomes "[ERROR]x" with the line breaks intact.
    static const std::regex stamp(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} )");
    return std::regex_replace(out, stamp, "$1");
  }
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cli_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(system(("mkdir -p " + root_ + "/home " + root_ + "/work").c_str()), 0);
  }
  void TearDown() override { system(("rm -rf " + root_).c_str()); }

  std::string Work(const std::string& rel) const { return root_ + "/work/" + rel; }
  // The stream is a temporary, so it is flushed and closed by the end of the statement and the
  // next Run sees the whole body. Directories in rel must exist already.
  void WriteFile(const std::string& rel, const std::string& body) const {
    std::ofstream(Work(rel), std::ios::binary) << body;
  }
  // extra is spliced in before the closing brace, so it must bring its own leading comma, as in
  // ,"log_level":7. Mode 0600 keeps the permission warning away, which the tests expecting an
  // empty standard error depend on.
  void WriteConfig(const std::string& extra = "") const {
    WriteFile("config.cfg", R"({"public_key":"pk","private_key":"sk","api_host":"127.0.0.1:1","proxy_host":"127.0.0.1")" +
                                extra + "}");
    ::chmod(Work("config.cfg").c_str(), 0600);
  }

  // Runs the binary in work/ with HOME=home/ and nothing else of ours in the
  // environment. With close_stdout the reader of its standard output is gone
  // before it writes.
  Result Run(const std::vector<std::string>& args, bool close_stdout = false) const {
    // Close-on-exec drops the original pipe ends in the child. The copies made by dup2 do not
    // inherit the flag, so descriptors 1 and 2 survive the exec.
    int outp[2], errp[2];
    EXPECT_EQ(pipe2(outp, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(errp, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string work = root_ + "/work";
    // Makes relative names in the arguments, such as "config.cfg" or "abc", resolve inside work/.
    posix_spawn_file_actions_addchdir_np(&fa, work.c_str());
    std::vector<std::string> argv_s = {OSTRELMGR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // These pointers refer to the strings in argv_s, which must not grow or change from here until
    // the spawn.
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string home = "HOME=" + root_ + "/home", path = "PATH=/usr/bin:/bin", lang = "LANG=C.UTF-8";
    char* envp[] = {home.data(), path.data(), lang.data(), nullptr};
    // Closed before the spawn, so even the child's first write finds no reader. Closing it later
    // would leave a race in which the output still fits in the pipe.
    if (close_stdout) close(outp[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, OSTRELMGR_BIN, &fa, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write ends. While it held them, read would never report end of
    // file and the loop below would run to its deadline.
    close(outp[1]);
    close(errp[1]);
    Result r;
    if (rc != 0) {
      ADD_FAILURE() << "spawn failed: " << rc;
      return r;
    }
    // Both pipes are drained together: a child blocked on a full standard error pipe would never
    // finish if only standard output were being read.
    std::vector<pollfd> fds;
    if (!close_stdout) fds.push_back({outp[0], POLLIN, 0});
    fds.push_back({errp[0], POLLIN, 0});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fds.empty() && std::chrono::steady_clock::now() < deadline) {
      // The one-second limit lets the loop look at the deadline again when the child is silent.
      if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
      for (size_t k = 0; k < fds.size();) {
        // Any event counts, not just POLLIN: a hang-up arrives as POLLHUP, and the read then
        // returns 0, which retires the descriptor.
        if (fds[k].revents) {
          char buf[65536];
          ssize_t n = read(fds[k].fd, buf, sizeof buf);
          if (n > 0) {
            (fds[k].fd == errp[0] ? r.err : r.out).append(buf, static_cast<size_t>(n));
          } else {
            close(fds[k].fd);
            // The next entry moves into slot k, so the index is not advanced here.
            fds.erase(fds.begin() + static_cast<long>(k));
            continue;
          }
        }
        k++;
      }
    }
    // A pipe still open means the deadline passed. The kill must come before waitpid, which would
    // otherwise wait on a hung child without limit; the Result then shows SIGKILL.
    if (!fds.empty()) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "timed out";
      for (auto& f : fds) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.sig = WTERMSIG(status);
    return r;
  }

  std::string root_;
};

// The usage screen, byte for byte.
const std::string kUsage = ostrel::e2e::Golden("usage.txt");

TEST_F(CliTest, UsageScreenByteForByte) {
  // x.cfg is never created, yet the last case succeeds: without a command, the named configuration
  // need not exist.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"help"}, {"--config", "x.cfg"}}) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

// Every command's help screen, byte for byte, against its golden file under
// tests/golden/help, in one loop over the command table; and no golden file
// is left without its command.
TEST_F(CliTest, EveryHelpScreenMatchesItsGoldenFile) {
  std::set<std::string> names;
  for (const ostrel::Command* c : ostrel::Commands()) {
    names.insert(c->Name());
    EXPECT_EQ(ostrel::FindCommand(c->Name()), c) << c->Name();  // a run finds the same record
    Result r = Run({"help", c->Name()});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.out, ostrel::e2e::Golden("help/" + c->Name() + ".txt")) << c->Name();
    EXPECT_EQ(r.err, "");
  }
  // The reverse check: stem turns "Sync.txt" into "Sync", which must be among the names gathered
  // above.
  for (const auto& e : std::filesystem::directory_iterator(OSTREL_GOLDEN_DIR "/help")) {
    EXPECT_EQ(names.count(e.path().stem().string()), 1u) << e.path();
  }
}

TEST_F(CliTest, HelpNeedsNoConfigurationAndChecksItsArguments) {
  WriteFile("config.cfg", "not json");  // never read by help
  Result r = Run({"help", "Sync"});
  EXPECT_EQ(r.code, 0) << r.Describe();
  EXPECT_EQ(r.out, ostrel::e2e::Golden("help/Sync.txt"));

  r = Run({"help", "a", "b"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: ostrelmgr help command\n\nTwo many arguments given.\n");

  r = Run({"help", "Nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Unknown subcommand. Run ostrelmgr help.\n");

  r = Run({"help", "sync"});  // names are case-sensitive
  EXPECT_EQ(r.code, 1);
}

TEST_F(CliTest, GlobalOptionErrorsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Messages name an option with one dash even when two were typed, but quote bad syntax as given.
  // The help flags print no message and still exit 2, unlike the help command, which exits 0.
  const Case cases[] = {
      {{"--bogus", "x"}, "flag provided but not defined: -bogus\n"},
      {{"--config"}, "flag needs an argument: -config\n"},
      {{"---config", "x"}, "bad flag syntax: ---config\n"},
      {{"-h"}, ""},
      {{"-help", "version"}, ""},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.Describe();
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(CliTest, VersionNeedsNoConfigurationAndNoArguments) {
  Result r = Run({"version"});
  EXPECT_EQ(r.code, 0) << r.Describe();
  EXPECT_EQ(r.out, "ostrelmgr version 1.0.15 linux/amd64\n");

  WriteConfig();
  r = Run({"version"});
  EXPECT_EQ(r.code, 0) << r.Describe();
  EXPECT_EQ(r.out, "ostrelmgr version 1.0.15 linux/amd64\n");
  EXPECT_EQ(r.err, "");

  r = Run({"version", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, ostrel::e2e::UsageScreen("version"));

  // Another configuration file through the global option, in both forms.
  std::rename(Work("config.cfg").c_str(), Work("other.cfg").c_str());
  for (auto args : {std::vector<std::string>{"--config", "other.cfg", "version"},
                    std::vector<std::string>{"-config=other.cfg", "version"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.out, "ostrelmgr version 1.0.15 linux/amd64\n");
  }
}

// The configuration holds the private key: a file others can read gets one
// warning naming it, and the run goes on.
TEST_F(CliTest, ReadableConfigurationWarnsOnce) {
  WriteConfig();
  // Readable by group and others, by group alone, and by others alone: either bit is enough for
  // the same warning.
  for (mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0604}}) {
    ASSERT_EQ(::chmod(Work("config.cfg").c_str(), mode), 0);
    Result r = Run({"version"});
    EXPECT_EQ(r.code, 0) << r.Describe();
    EXPECT_EQ(r.out, "ostrelmgr version 1.0.15 linux/amd64\n");
    EXPECT_EQ(r.err, "warning: config.cfg can be read by group or others and holds the private key: "
                     "chmod 600 config.cfg\n");
  }
  ASSERT_EQ(::chmod(Work("config.cfg").c_str(), 0600), 0);
  EXPECT_EQ(Run({"version"}).err, "");
}

TEST_F(CliTest, ConfigurationFailuresPrintTheirTextAndRunNothing) {
  // proxy_host is absent. version runs with no configuration at all, but an invalid one named by
  // option stops it.
  WriteFile("bad.cfg", R"({"public_key":"a","private_key":"b","api_host":"h"})");
  Result r = Run({"--config", "bad.cfg", "version"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "invalid proxy host in the config: bad.cfg\n");
  r = Run({"--config", "missing.cfg", "ETag"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "open missing.cfg: no such file or directory\n");
}

TEST_F(CliTest, UnknownCommandAndTheConfiguredLogLevel) {
  const std::string unknown =
      "[ERROR]ostrelmgr: unknown subcommand \"Version\"\nRun 'ostrelmgr help' for usage.\n"
      "did you mean \"version\"?\n";
  struct Case {
    std::string extra;
    bool location;  // threshold 1: file and line after the tag
    bool silent;
  };
  // No level, 0, 7 and 2 give the same plain output; 1 adds the location, and 6 hides the message
  // while the exit status stays 1.
  const Case cases[] = {
      {"", false, false},   {R"(,"log_level":0)", false, false}, {R"(,"log_level":7)", false, false},
      {R"(,"log_level":2)", false, false}, {R"(,"log_level":1)", true, false},  {R"(,"log_level":6)", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    WriteConfig(c.extra);
    Result r = Run({"Version"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "");
    if (c.silent) {
      EXPECT_EQ(r.out, "");
    } else if (c.location) {
      // The line number is matched as \d+, so edits to main.cc do not break the test.
      EXPECT_TRUE(std::regex_match(r.Log(), std::regex(R"(\[ERROR\]main\.cc:\d+: ostrelmgr: unknown subcommand "Version"\n)"
                                                       R"(Run 'ostrelmgr help' for usage\.\n)"
                                                       R"(did you mean "version"\?\n)")))
          << r.out;
    } else {
      EXPECT_EQ(r.Log(), unknown);
    }
  }
}

TEST_F(CliTest, ETagCommand) {
  WriteConfig();
  WriteFile("abc", "abc");
  WriteFile("empty", "");
  Result r = Run({"ETag", "--file", "abc"});
  EXPECT_EQ(r.code, 0) << r.Describe();
  // The result is printed without a stamp and compared raw; the failures below are log lines and
  // go through Log().
  EXPECT_EQ(r.out, "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid\n");
  r = Run({"ETag", "--file=empty", "ignored", "words"});
  EXPECT_EQ(r.code, 0) << r.Describe();
  EXPECT_EQ(r.out, "AAAAANo5o-5ea0sNMlW_75VgGJCv2AcJ\n");

  r = Run({"ETag"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.Log(), "[ERROR]miss paramter --file\n");

  r = Run({"ETag", "--file", "nope"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.Log(), "[ERROR]ETag:  stat nope: no such file or directory\n");

  // A directory has no content to hash: the failure is logged and its text printed.
  ASSERT_EQ(mkdir(Work("d").c_str(), 0755), 0);
  r = Run({"ETag", "--file", "d"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.Log(), "[ERROR]open d: not a regular file\nopen d: not a regular file\n");
}

TEST_F(CliTest, CommandOptionErrorsPrintUsageAndStopTheCommand) {
  WriteConfig();
  WriteFile("abc", "abc");
  const std::string etagUsage = ostrel::e2e::UsageScreen("ETag");
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::string usage;
  };
  const Case cases[] = {
      // The option before the bad one parsed, yet nothing is hashed.
      {{"ETag", "--file", "abc", "--bogus"}, "flag provided but not defined: -bogus\n", etagUsage},
      {{"ETag", "--file"}, "flag needs an argument: -file\n", etagUsage},
      {{"version", "--x"}, "flag provided but not defined: -x\n", ostrel::e2e::UsageScreen("version")},
  };
  for (const Case& c : cases) {
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.Describe();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.usage);
  }
}

// A closed reader of standard output neither kills the tool nor goes unnoticed: the
// usage it could not write makes the run fail, said once on standard error.
TEST_F(CliTest, AClosedOutputDoesNotKillTheTool) {
  // The same run with a reader exits 0. Death by SIGPIPE would show here as a nonzero sig and code
  // -1.
  Result r = Run({}, /*close_stdout=*/true);
  EXPECT_EQ(r.sig, 0) << r.Describe();
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "ostrelmgr: write standard output: Broken pipe\n");
}

}  // namespace
