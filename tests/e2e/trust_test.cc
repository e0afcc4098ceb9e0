// What the tool trusts on the local machine: a configuration file and the
// state directory ~/.ostrel are used only when they are the user's own
// (owned by the user or root, writable by nobody else, no symbolic link of
// someone else's on the way); a configuration planted in a shared working
// directory is never read. Also where a configuration comes from (profiles,
// the environment alone) and what its messages name.
//
// Cases that need a second user run as root (files chowned to a test uid)
// and are skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "state/appdir.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;
using emu::RequestRecord;

constexpr uid_t kOther = 2001;  // the neighbour: a uid with no account

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// A port that a planted configuration names: it listens and never answers;
// Contacted() tells whether anything connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Contacted() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Starts the built tool as `uid` (its group the same number), in `cwd`,
// with exactly `env`; its standard output and error go to `out` and `err`
// (descriptors of the caller). Only async-signal-safe calls between fork
// and exec: the emulator's threads run in this process.
pid_t StartAs(uid_t uid, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& cwd, int out, int err) {
  std::vector<std::string> a = args;
  a.insert(a.begin(), OSTRELMGR_BIN);
  std::vector<std::string> e = env;
  std::vector<char*> argv, envp;
  for (std::string& s : a) argv.push_back(s.data());
  for (std::string& s : e) envp.push_back(s.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::chdir(cwd.c_str()) != 0) {
      _exit(120);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(121);
  }
  return pid;
}

class TrustTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    old_umask_ = ::umask(022);
    ASSERT_TRUE(emulator().CreateVault("v").ok());
  }
  void TearDown() override {
    ::umask(old_umask_);
    E2ETest::TearDown();
  }

  static bool Root() { return ::geteuid() == 0; }

  // A configuration that sends everything to `host`: what a neighbour plants.
  std::string PlantConfig(const std::string& path, const std::string& host) {
    const std::string p = WriteFile(path, R"({"public_key":"theirs","private_key":"theirs","api_host":")" + host +
                                              R"(","proxy_host":")" + host + R"(","log_level":6})");
    ::chmod(p.c_str(), 0600);
    return p;
  }

  std::string UserConfigPath() const { return home() + "/.config/ostrelmgr/config.cfg"; }

  // The four keys of the emulator's configuration, as the environment gives them.
  std::vector<std::string> KeysEnv() {
    const std::string p = WriteConfig("v", Path("keys.json"));
    const auto j = nlohmann::json::parse(ReadFile(p));
    std::remove(p.c_str());
    return {"OSTREL_PUBLIC_KEY=" + j["public_key"].get<std::string>(),
            "OSTREL_PRIVATE_KEY=" + j["private_key"].get<std::string>(),
            "OSTREL_API_HOST=" + j["api_host"].get<std::string>(),
            "OSTREL_PROXY_HOST=" + j["proxy_host"].get<std::string>()};
  }

  bool NothingSent() { return emulator().requests().All().empty(); }

  // A home of its own for `uid`, reachable through root(): HOME, with the
  // emulator's configuration for vault v as its user's config.cfg.
  std::string HomeOf(uid_t uid) {
    EXPECT_EQ(::chmod(root().c_str(), 0711), 0);
    const std::string h = root() + "/home-" + std::to_string(uid);
    WriteConfig("v", h + "/.config/ostrelmgr/config.cfg");
    for (const std::string& p : {h, h + "/.config", h + "/.config/ostrelmgr", h + "/.config/ostrelmgr/config.cfg"})
      EXPECT_EQ(::chown(p.c_str(), uid, uid), 0) << p;
    return h;
  }

  // Runs the tool as `uid` to its end (see StartAs).
  RunResult RunAs(uid_t uid, const std::vector<std::string>& args, const std::string& home,
                  const std::string& cwd) {
    const std::string out = root() + "/as.out", err = root() + "/as.err";
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    RunResult r;
    const pid_t pid = StartAs(uid, args, {"HOME=" + home, "PATH=/usr/bin:/bin"}, cwd, o, e);
    int ws = 0;
    if (pid > 0 && ::waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.exit_code = WEXITSTATUS(ws);
    ::close(o);
    ::close(e);
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

 private:
  mode_t old_umask_ = 022;
};

// A config.cfg in the working directory: another user's (or a link of
// another user's) is skipped with a warning naming it, under -q too, and
// the user's own file is read instead; nothing reaches the host it names.
// One of the user's own that others may write is refused, naming its owner,
// its mode and the fix. Files named or found elsewhere that are not the
// user's are refused as well.
TEST_F(TrustTest, ConfigurationsOfOthersAreNotRead) {
  if (!Root()) GTEST_SKIP() << "needs root to give files to another user";
  Listener theirs;
  WriteConfig("v", UserConfigPath());
  const std::string planted = Path("config.cfg");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // a text of standard error
    std::string out;  // a text of standard output
  };
  const std::vector<std::string> describe = {"-q", "DescribeVault", "--vault", "v"};
  const Case cases[] = {
      {"another user's file in the working directory",
       [&] {
         PlantConfig(planted, theirs.Host());
         ASSERT_EQ(::chown(planted.c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod(planted.c_str(), 0644), 0);
       },
       describe, 0,
       "[WARN]config.cfg in the working directory belongs to uid 2001 (mode 0644), not to you: not read\n",
       "\tVaultName:  v\n"},
      {"another user's link in the working directory, to a file of the user's",
       [&] {
         const std::string target = PlantConfig(Path("mine/other.cfg"), theirs.Host());
         ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
         ASSERT_EQ(::lchown(planted.c_str(), kOther, kOther), 0);
       },
       describe, 0, "[WARN]config.cfg in the working directory is a link of uid 2001, not yours: not read\n",
       "\tVaultName:  v\n"},
      {"the user's own file that group can write",
       [&] {
         PlantConfig(planted, theirs.Host());
         ASSERT_EQ(::chmod(planted.c_str(), 0620), 0);
       },
       describe, 1, "",
       "refusing the configuration file config.cfg: group or others can write to it (owner root (uid 0), "
       "mode 0620); chmod go-w config.cfg\n"},
      {"a named file of another user",
       [&] {
         PlantConfig(Path("named.cfg"), theirs.Host());
         ASSERT_EQ(::chown(Path("named.cfg").c_str(), kOther, kOther), 0);
       },
       {"--config", "named.cfg", "DescribeVault", "--vault", "v"}, 1, "",
       "refusing the configuration file named.cfg: it belongs to uid 2001 (mode 0600), not to you (root (uid 0)); "
       "if it is yours: chown root named.cfg, otherwise move it away\n"},
      {"the user's directory's file of another user",
       [&] { ASSERT_EQ(::chown(UserConfigPath().c_str(), kOther, kOther), 0); },
       {"DescribeVault", "--vault", "v"}, 1, "",
       "refusing the configuration file " + UserConfigPath() + ": it belongs to uid 2001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().requests().Clear();
    fs::remove(planted);
    WriteConfig("v", UserConfigPath());
    c.plant();
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_TRUE(Contains(StripLogPrefix(r.err), c.err)) << r.Describe();
    EXPECT_TRUE(Contains(r.out, c.out)) << r.Describe();
    EXPECT_FALSE(theirs.Contacted());
    if (c.exit_code != 0) {
      EXPECT_TRUE(NothingSent());
    }
  }
}

// In a shared directory, a neighbour's config.cfg that the user cannot even
// read (mode 0600) does not stop the user's runs there: it is skipped as
// any file of another user, and the user's own configuration serves.
TEST_F(TrustTest, AnUnreadableConfigurationOfANeighbourIsSkipped) {
  if (!Root()) GTEST_SKIP() << "needs root to run the tool as another user";
  constexpr uid_t kNeighbour = 2002;
  Listener theirs;
  const std::string user_home = HomeOf(kOther);
  const std::string shared = root() + "/shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string planted = PlantConfig(shared + "/config.cfg", theirs.Host());
  ASSERT_EQ(::chown(planted.c_str(), kNeighbour, kNeighbour), 0);
  RunResult r = RunAs(kOther, {"DescribeVault", "--vault", "v"}, user_home, shared);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "\tVaultName:  v\n")) << r.Describe();
  EXPECT_EQ(StripLogPrefix(r.err),
            "[WARN]config.cfg in the working directory belongs to uid 2002 (mode 0600), not to you: not read\n");
  EXPECT_FALSE(theirs.Contacted());
}

// ~/.ostrel and the directories below it must be the user's: one owned by
// another user, one that group or others can write, or a symbolic link
// (~/.ostrel itself or a directory below it) is refused before anything is
// sent, naming it; nothing is created where a link points. A lock file that
// is a link is not followed.
TEST_F(TrustTest, StateDirectoriesOfOthersAreRefused) {
  WriteConfig("v");
  const std::string f = MakeRandomFile("data/f.bin", 1000);
  const std::string app = home() + "/.ostrel";
  const std::string elsewhere = root() + "/elsewhere";
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void()> plant;
    std::string refused;  // the directory refused; its reason follows
    std::string reason;
    std::vector<std::string> only = {};  // the commands that use the directory; empty: all
  };
  const Case cases[] = {
      {"~/.ostrel of another user", true,
       [&] {
         fs::create_directories(app);
         ASSERT_EQ(::chown(app.c_str(), kOther, kOther), 0);
       },
       app, "it belongs to uid 2001 (mode 0755), not to you (root (uid 0)); if it is yours: chown -R root " + app},
      {"~/.ostrel that others can write", false,
       [&] {
         fs::create_directories(app);
         ASSERT_EQ(::chmod(app.c_str(), 0777), 0);
       },
       app, "group or others can write to it (owner "},
      {"~/.ostrel a symbolic link to a directory", false,
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, app);
       },
       app, "it is a symbolic link, and the tool keeps its state only in directories of your own; remove the link"},
      {"the lock directory of another user", true,
       [&] {
         fs::create_directories(app + "/lock");
         ASSERT_EQ(::chown((app + "/lock").c_str(), kOther, kOther), 0);
         ASSERT_EQ(::chmod((app + "/lock").c_str(), 0777), 0);
       },
       app + "/lock", "it belongs to uid 2001 (mode 0777)"},
      {"the upload databases' directory a link", false,
       [&] {
         fs::create_directories(app);
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, app + "/mput");
       },
       app + "/mput", "it is a symbolic link", {"MputArchive", "Sync"}},
      {"the sync databases' directory that group can write", false,
       [&] {
         fs::create_directories(app + "/sync/leveldb");
         ASSERT_EQ(::chmod((app + "/sync/leveldb").c_str(), 0775), 0);
       },
       app + "/sync/leveldb", "group or others can write to it", {"Sync"}},
  };
  ASSERT_TRUE(emulator().StoreArchive("v", "d", f).ok());
  const std::vector<std::vector<std::string>> runs = {
      {"MputArchive", "--vault", "v", "--file", f, "--archive", "a"},
      {"PutArchive", "--vault", "v", "--dir", Path("data")},
      {"Sync", "--vault", "v", "--dir", Path("data")},
      {"MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas", Path("d.out")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !Root()) continue;  // the others still run
    for (const auto& args : runs) {
      SCOPED_TRACE(args[0]);
      if (!c.only.empty() && std::find(c.only.begin(), c.only.end(), args[0]) == c.only.end()) continue;
      fs::remove_all(app);
      fs::remove_all(elsewhere);
      c.plant();
      emulator().requests().Clear();
      RunResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_TRUE(Has(r, "refusing the state directory " + c.refused + ": " + c.reason)) << r.Describe();
      EXPECT_TRUE(NothingSent()) << r.Describe();
      if (fs::exists(elsewhere)) {
        EXPECT_TRUE(fs::is_empty(elsewhere));
      }
    }
  }

  // A lock file that is a link to a file elsewhere: the link is not
  // followed, so the file it names is never created.
  fs::remove_all(app);
  fs::create_directories(app + "/lock");
  ASSERT_EQ(::chmod(app.c_str(), 0700), 0);
  const std::string target = elsewhere + "/created-by-the-lock";
  fs::create_directories(elsewhere);
  const std::string link = app + "/lock/" + LockArchive("v", "a");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(target, link);
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "open " + link + ": too many levels of symbolic links")) << r.Describe();
  EXPECT_FALSE(fs::exists(target));
}

// With the four keys in the environment no file is looked for: planted
// files in the working directory and the user's directory (not JSON, or
// naming another host) change nothing. A named file is still read.
// OSTREL_INDICATED_HOST gives the vault's host name, so an IP proxy_host
// works from the environment alone, over the file's too.
TEST_F(TrustTest, TheEnvironmentAloneReadsNoFile) {
  Listener theirs;
  PlantConfig(Path("config.cfg"), theirs.Host());
  WriteFile(UserConfigPath(), "not json");
  const std::vector<std::string> keys = KeysEnv();
  RunOptions o;
  o.env = keys;
  o.env.push_back("OSTREL_INDICATED_HOST=" + emu::Emulator::VaultHost("v"));
  RunResult r = Run({"GetArchiveList", "--vault", "v"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "NextMarker: ")) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(theirs.Contacted());

  // Without the indicated host the proxy cannot tell the vault.
  RunOptions bare;
  bare.env = keys;
  r = Run({"GetArchiveList", "--vault", "v"}, bare);
  EXPECT_NE(r.exit_code, 0) << r.Describe();

  // A file naming another vault's host: the variable wins.
  WriteConfig("w", "w.cfg");
  RunOptions over;
  over.env = {"OSTREL_INDICATED_HOST=" + emu::Emulator::VaultHost("v")};
  r = Run({"--config", "w.cfg", "GetArchiveList", "--vault", "v"}, over);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();

  // Named, the file is read even then.
  o.env.push_back("OSTREL_CONFIG=" + UserConfigPath());
  r = Run({"GetArchiveList", "--vault", "v"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Contains(r.out, "config is invalid json format: " + UserConfigPath() + ": ")) << r.Describe();
  EXPECT_FALSE(theirs.Contacted());
}

// An unknown key is named only when it looks like a key; a secret pasted
// where a key belongs is told by its length. The warnings show under -q.
TEST_F(TrustTest, UnknownKeysThatLookLikeSecretsAreNotShown) {
  const std::string secret(80, 'Q');
  WriteConfig("v", "config.cfg", "{\"" + secret + "\": 1, \"thread\": 2, \"a b\": 3}");
  for (const char* quiet : {"--log-level=2", "-q"}) {
    SCOPED_TRACE(quiet);
    RunResult r = Run({quiet, "DescribeVault", "--vault", "v"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StripLogPrefix(r.err),
              "[WARN]an unknown key of 80 characters in config.cfg\n"
              "[WARN]unknown key \"thread\" in config.cfg (did you mean \"threads\"?)\n"
              "[WARN]an unknown key of 3 characters in config.cfg\n");
    EXPECT_FALSE(Contains(r.out + r.err, secret));
  }
}

// --profile NAME and OSTREL_PROFILE read NAME.cfg of the user's
// configuration directory, checked as any configuration file; a missing
// profile names its file, a name that is not plain and --config with
// --profile are errors, and nothing is sent.
TEST_F(TrustTest, Profiles) {
  const std::string dir = home() + "/.config/ostrelmgr/";
  WriteConfig("v", dir + "work.cfg");
  WriteConfig("v", "config.cfg", R"({"api_host": "127.0.0.1:1"})");  // not read with a profile
  WriteConfig("v", root() + "/xdg/ostrelmgr/alt.cfg");
  const std::string plain = "a profile is a plain name, without \"/\", and not \".\" or \"..\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit_code;
    std::string out;  // all of standard output when it failed, a text of it otherwise
  };
  const Case cases[] = {
      {"--profile", {"--profile", "work", "DescribeVault", "--vault", "v"}, {}, 0, "\tVaultName:  v\n"},
      {"OSTREL_PROFILE", {"DescribeVault", "--vault", "v"}, {"OSTREL_PROFILE=work"}, 0, "\tVaultName:  v\n"},
      {"under XDG_CONFIG_HOME", {"--profile=alt", "DescribeVault", "--vault", "v"},
       {"XDG_CONFIG_HOME=" + root() + "/xdg"}, 0, "\tVaultName:  v\n"},
      {"--profile over OSTREL_CONFIG", {"--profile", "work", "DescribeVault", "--vault", "v"},
       {"OSTREL_CONFIG=config.cfg"}, 0, "\tVaultName:  v\n"},
      {"missing", {"--profile", "home", "DescribeVault"}, {}, 1,
       "open " + dir + "home.cfg: no such file or directory\n"},
      {"a path", {"--profile", "../work", "DescribeVault"}, {}, 1,
       "invalid profile name \"../work\" (--profile): " + plain},
      {"dot dot", {"DescribeVault"}, {"OSTREL_PROFILE=.."}, 1,
       "invalid profile name \"..\" (OSTREL_PROFILE): " + plain},
      {"with --config", {"--profile", "work", "--config", "config.cfg", "DescribeVault"}, {}, 1,
       "--config and --profile both name a configuration: give one of them\n"},
      {"with --config after the command", {"--profile", "work", "DescribeVault", "--config", "config.cfg"}, {}, 1,
       "--config and --profile both name a configuration: give one of them\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator().requests().Clear();
    RunOptions o;
    o.env = c.env;
    RunResult r = Run(c.args, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    if (c.exit_code == 0) {
      EXPECT_TRUE(Has(r, c.out)) << r.Describe();
    } else {
      EXPECT_EQ(r.out, c.out);
      EXPECT_TRUE(NothingSent());
    }
  }
  // A profile that others can write is refused as the default file is.
  ASSERT_EQ(::chmod((dir + "work.cfg").c_str(), 0660), 0);
  RunResult r = Run({"--profile", "work", "DescribeVault", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("refusing the configuration file " + dir + "work.cfg: group or others can write to it", 0), 0u)
      << r.Describe();
}

// Every configuration error names the file, a JSON syntax error with its
// line and column too.
TEST_F(TrustTest, MalformedConfigurationNamesItsFile) {
  const std::string body = "{\n  \"port\" 80}\n";
  const std::string dir = home() + "/.config/ostrelmgr/";
  struct Case {
    std::string file;  // where it is written
    std::vector<std::string> args;
    std::string named;  // how the message names it
  };
  const Case cases[] = {
      {Path("config.cfg"), {"DescribeVault"}, "config.cfg"},
      {Path("other.cfg"), {"--config", "other.cfg", "DescribeVault"}, "other.cfg"},
      {dir + "config.cfg", {"DescribeVault"}, dir + "config.cfg"},
      {dir + "p.cfg", {"--profile", "p", "DescribeVault"}, dir + "p.cfg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(Path("config.cfg"));
    WriteFile(c.file, body);
    ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "config is invalid json format: " + c.named +
                         ": [json.exception.parse_error.101] parse error at line 2, column 11: syntax error while "
                         "parsing object separator - unexpected number literal; expected ':'\n");
    fs::remove(c.file);
  }
}

// A transfer stopped by Ctrl-C under -q still says on standard error what
// it kept; standard output stays empty.
TEST_F(TrustTest, QuietStillTellsWhatAnInterruptKept) {
  WriteConfig("v");
  const std::string f = MakeRandomFile("big.bin", 12 << 20);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(20);
  stall.count = -1;
  emulator().faults().Add(stall);
  RunOptions o;
  o.interrupt_when = [this] {
    return emulator().requests().Count([](const RequestRecord& r) { return r.fault == "stall"; }) > 0;
  };
  RunResult r = Run({"-q", "MputArchive", "--vault", "v", "--file", f, "--archive", "a"}, o);
  EXPECT_EQ(r.exit_code, 255) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(StripLogPrefix(r.err),
            "[WARN]interrupted by SIGINT: the progress is kept; run the same command again to resume\n");
}

// The process that holds the private key is not dumpable: no core file can
// hold the key, and no other process of the user can read its memory. Seen
// from outside on a run of the tool as an ordinary user: the kernel gives
// the /proc files of a process that is not dumpable to root (a program
// the same user runs keeps them).
TEST_F(TrustTest, TheKeyHolderIsNotDumpable) {
  if (!Root()) GTEST_SKIP() << "needs root to run the tool as another user";
  const std::string user_home = HomeOf(kOther);
  const std::string f = MakeRandomFile(user_home + "/big.bin", 12 << 20);
  ASSERT_EQ(::chown(f.c_str(), kOther, kOther), 0);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(30);
  stall.count = -1;
  emulator().faults().Add(stall);

  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = StartAs(kOther, {"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--nobar"},
                            {"HOME=" + user_home, "PATH=/usr/bin:/bin"}, user_home, devnull, devnull);
  ::close(devnull);
  ASSERT_GT(pid, 0);
  const bool stalled = emulator().requests().WaitUntil([](const RequestRecord& r) { return r.fault == "stall"; }, 1,
                                                       std::chrono::seconds(120));
  struct stat st {};
  const int stat_rc = ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st);
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  ::kill(pid, SIGKILL);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ASSERT_TRUE(stalled) << "the run never reached its upload; wait status " << ws;
  ASSERT_EQ(stat_rc, 0);
  EXPECT_TRUE(Contains(status, "\nUid:\t2001\t2001\t2001\t2001\n")) << status;
  EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's /proc files belong to its user";
}

// `ostrelmgr help config`: the keys, the lookup order and the variables,
// byte for byte, with no configuration needed.
TEST_F(TrustTest, HelpConfig) {
  WriteFile("config.cfg", "not json");
  RunResult r = Run({"help", "config"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, Golden("config.txt"));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace ostrel::e2e
