// Loading the configuration file: messages, key matching, types and clamps.
#include "config/config.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_help.h"
#include "config/dumpable.h"

namespace ostrel {
namespace {

// Fixture giving a test its own directory under /tmp. GoogleTest builds a new fixture object per
// test, so files put there through Write are not shared, and TearDown removes them even when an
// assertion ended the body early.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Write(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned. An existing file is truncated, which lets Table reuse
    // c.json for each case.
    std::ofstream(p, std::ios::binary) << body;
    return p;
  }
  std::string dir_;
};

// The four required members without braces: a case puts "{" in front, adds members after a comma,
// and closes with "}".
constexpr const char* kKeys = R"("public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"10.0.0.1")";

struct Case {
  const char* name;
  std::string body;
  std::string err;  // "" = loads; "@" stands for the file's path; a text ending in '*' is a prefix
  Config want = {};
};

// The result expected from a file built on kKeys. The default arguments are what a load gives for
// absent keys: port 80, 20 threads, log level 0.
Config Base(int64_t port = 80, int64_t threads = 20, int64_t level = 0) {
  Config c;
  c.PublicKey = "pub";
  c.PrivateKey = "priv";
  c.ApiHost = "api:8080";
  c.ProxyHost = "10.0.0.1";
  c.Port = port;
  c.Threads = threads;
  c.LogLevel = level;
  return c;
}

// Each case is parsed from a file and checked one of three ways: the fields when err is empty, the
// start of the message when err ends in '*', otherwise the whole message. The '*' form leaves room
// for the JSON reader's own wording.
TEST_F(ConfigTest, Table) {
  const std::string k = kKeys;
  Config all = Base(8080, 7, 1);
  all.IndicatedHost = "v.example.com";
  Config upper = Base();
  // Serves two cases, "PORT":9 before "port":3 and "port":9 before "PORT":3; in both the later
  // member holds 3.
  Config exactWins = Base(3);
  Config tls = Base(443);
  tls.ProxyHost = "https://10.0.0.1";
  Config tlsPort = tls;
  tlsPort.Port = 8443;
  Config apiScheme = Base();
  apiScheme.ApiHost = "http://api:8080";
  Config caFile = Base();
  caFile.CaFile = "/etc/ostrel/ca.pem";
  const std::vector<Case> cases = {
      {"four keys only: defaults", "{" + k + "}", "", Base()},
      {"every key", "{" + k + R"(,"indicated_host":"v.example.com","log_level":1,"port":8080,"threads":7})", "", all},
      {"port -5 becomes 80", "{" + k + R"(,"port":-5})", "", Base(80)},
      {"port 0 becomes 80", "{" + k + R"(,"port":0})", "", Base(80)},
      {"port 1 stays", "{" + k + R"(,"port":1})", "", Base(1)},
      // The default port follows the proxy's scheme.
      {"https proxy without port: 443", R"({"public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"https://10.0.0.1"})", "", tls},
      {"https proxy with port 0: 443", R"({"public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"https://10.0.0.1","port":0})", "", tls},
      {"https proxy with a port: kept", R"({"public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"https://10.0.0.1","port":8443})", "", tlsPort},
      // Schemes are read without regard to case, and only http and https
      // are schemes of a host.
      {"a scheme in capitals asks for TLS too", R"({"public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"HTTPS://10.0.0.1"})", "", tls},
      {"api_host scheme in mixed case", R"({"public_key":"pub","private_key":"priv","api_host":"Http://api:8080","proxy_host":"10.0.0.1"})", "", apiScheme},
      {"another scheme on proxy_host", R"({"public_key":"pub","private_key":"priv","api_host":"api:8080","proxy_host":"ftp://10.0.0.1"})",
       "invalid proxy_host in the config: @: the scheme \"ftp://\" is neither http:// nor https://"},
      {"another scheme on api_host", R"({"public_key":"pub","private_key":"priv","api_host":"HTTPX://api","proxy_host":"10.0.0.1"})",
       "invalid api_host in the config: @: the scheme \"HTTPX://\" is neither http:// nor https://"},
      {"ca_file", "{" + k + R"(,"CA_File":"/etc/ostrel/ca.pem"})", "", caFile},
      {"threads 0 becomes 20", "{" + k + R"(,"threads":0})", "", Base(80, 20)},
      {"threads -1 becomes 20", "{" + k + R"(,"threads":-1})", "", Base(80, 20)},
      {"threads 1000 becomes 20", "{" + k + R"(,"threads":1000})", "", Base(80, 20)},
      {"threads 1 stays", "{" + k + R"(,"threads":1})", "", Base(80, 1)},
      {"threads 999 stays", "{" + k + R"(,"threads":999})", "", Base(80, 999)},
      {"log_level is left as read", "{" + k + R"(,"log_level":7})", "", Base(80, 20, 7)},
      {"keys in capitals", R"({"PUBLIC_KEY":"pub","Private_Key":"priv","API_HOST":"api:8080","proxy_HOST":"10.0.0.1"})", "", upper},
      {"exact key wins over a folded one standing before it", "{" + k + R"(,"PORT":9,"port":3})", "", exactWins},
      {"a later folded key overrides", "{" + k + R"(,"port":9,"PORT":3})", "", exactWins},
      {"unknown keys ignored", "{" + k + R"(,"colour":[1,{"x":2}],"timeout":"x"})", "", Base()},
      {"null leaves the field", "{" + k + R"(,"port":null,"indicated_host":null})", "", Base()},
      {"only the first JSON value", "{" + k + "} trailing garbage {", "", Base()},
      {"the second value is not looked at", "{" + k + R"(} {"port":5})", "", Base()},
      // Validation, in order, naming the file read ("@").
      {"empty private_key", "{" + std::string(R"("public_key":"pub","private_key":"","api_host":"a","proxy_host":"p")") + "}",
       "invalid public_key/private_key in the config: @"},
      {"missing public_key", R"({"private_key":"x","api_host":"a","proxy_host":"p"})",
       "invalid public_key/private_key in the config: @"},
      {"missing api_host", R"({"public_key":"a","private_key":"b","proxy_host":"p"})",
       "invalid api host in the config: @"},
      {"missing proxy_host", R"({"public_key":"a","private_key":"b","api_host":"h"})",
       "invalid proxy host in the config: @"},
      {"null document", "null", "invalid public_key/private_key in the config: @"},
      // Decoding failures.
      {"not JSON", "public_key = x", "config is invalid json format: @: *"},
      {"empty file", "", "config is invalid json format: @: *"},
      {"truncated", "{" + k, "config is invalid json format: @: *"},
      {"a syntax error names the file, the line and the column", "{" + k + ",\n  \"port\" 80}",
       "config is invalid json format: @: [json.exception.parse_error.101] parse error at line 2, column 11: *"},
      {"array document", "[1,2]", "config is invalid json format: @: json: cannot unmarshal array into a value of type Config"},
      {"text where a number belongs", "{" + k + R"(,"port":"80"})",
       "config is invalid json format: @: json: cannot unmarshal string into Config.port of type int64"},
      {"fraction is not an integer", "{" + k + R"(,"threads":1.9})",
       "config is invalid json format: @: json: cannot unmarshal number 1.9 into Config.threads of type int64"},
      {"beyond int64", "{" + k + R"(,"log_level":9223372036854775808})",
       "config is invalid json format: @: json: cannot unmarshal number 9223372036854775808 into Config.log_level of type int64"},
      {"number where a text belongs", R"({"public_key":5,"private_key":"b","api_host":"h","proxy_host":"p"})",
       "config is invalid json format: @: json: cannot unmarshal number into Config.public_key of type string"},
      {"bool where a number belongs", "{" + k + R"(,"port":true})",
       "config is invalid json format: @: json: cannot unmarshal bool into Config.port of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = Write("c.json", c.body);
    // A new object per case: the cases with null or absent keys look for defaults, which values
    // left by an earlier case would hide.
    Config got;
    Status st = parse_config(p, &got);
    std::string want = c.err;
    if (size_t at = want.find('@'); at != std::string::npos) want.replace(at, 1, p);
    // The empty text must be dealt with first, as back() in the next branch is undefined on an
    // empty string.
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
      EXPECT_EQ(got.PublicKey, c.want.PublicKey);
      EXPECT_EQ(got.PrivateKey, c.want.PrivateKey);
      EXPECT_EQ(got.ApiHost, c.want.ApiHost);
      EXPECT_EQ(got.ProxyHost, c.want.ProxyHost);
      EXPECT_EQ(got.IndicatedHost, c.want.IndicatedHost);
      EXPECT_EQ(got.LogLevel, c.want.LogLevel);
      EXPECT_EQ(got.Port, c.want.Port);
      EXPECT_EQ(got.Threads, c.want.Threads);
      EXPECT_EQ(got.CaFile, c.want.CaFile);
    } else if (want.back() == '*') {
      EXPECT_EQ(st.message().rfind(want.substr(0, want.size() - 1), 0), 0u) << st.message();
      // want still counts its '*': for a prefix of n characters its size is n + 1, so a message
      // that stops right after the prefix fails here.
      EXPECT_GT(st.message().size(), want.size()) << "the reader's message is missing";
    } else {
      EXPECT_EQ(st.message(), want);
    }
  }
}

TEST_F(ConfigTest, OpenErrorsNameThePath) {
  Config c;
  EXPECT_EQ(parse_config(dir_ + "/nope.cfg", &c).message(),
            "open " + dir_ + "/nope.cfg: no such file or directory");
  // Only a regular file is read: a directory, or a FIFO (whose open must
  // not wait for a writer), is refused at once.
  EXPECT_EQ(parse_config(dir_, &c).message(), "open " + dir_ + ": not a regular file");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // loader that waited would hang this test instead of failing it.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.cfg").c_str(), 0600), 0);
  EXPECT_EQ(parse_config(dir_ + "/fifo.cfg", &c).message(), "open " + dir_ + "/fifo.cfg: not a regular file");
}

TEST_F(ConfigTest, EmptyPathReadsConfigCfgOfTheWorkingDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  Config c;
  EXPECT_EQ(parse_config("", &c).message(), "open config.cfg: no such file or directory");
  Write("config.cfg", std::string("{") + kKeys + "}");
  Status st = parse_config("", &c);
  // Back to the old directory before the result is asserted: a failing ASSERT returns at once, and
  // later tests would run in a directory that TearDown has removed.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(c.PublicKey, "pub");
}

// Where the configuration comes from: --config, --profile, OSTREL_CONFIG,
// OSTREL_PROFILE, nothing under the four keys, ./config.cfg, the user's
// directory; the environment's keys over the file's.
TEST_F(ConfigTest, LoadConfigLooksUpTheFileAndTakesTheEnvironment) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ConfigEnv env;
  env.home = dir_ + "/home";
  const std::string user_dir = dir_ + "/home/.config/ostrelmgr/";
  const std::string user_cfg = user_dir + "config.cfg";

  // Together the four required keys make a file unnecessary, unless a flag or a variable names
  // one.
  ConfigEnv keys = env;
  keys.public_key = "pub";
  keys.private_key = "priv";
  keys.api_host = "api:8080";
  keys.proxy_host = "10.0.0.1";
  // Takes the environment by value and returns the changed copy, so env and keys stay intact for
  // the other cases. Calls nest to set two fields.
  auto with = [](ConfigEnv e, std::string ConfigEnv::*field, const std::string& v) {
    e.*field = v;
    return e;
  };
  const ConfigFlags none;
  const ConfigFlags flag{"flag.cfg", false, ""};
  // The middle member says that --profile was given, which sets an empty name apart from no name:
  // {"", true, ""} is refused, while none goes on to the later places.
  const ConfigFlags prof{"", true, "work"};
  struct Case {
    const char* name;
    ConfigFlags flags;
    ConfigEnv env;
    std::string want;  // the places, named ones marked "!", joined by " "; or the error
  };
  // None of the files listed has been written to dir_, yet the cases expect places and not open
  // errors: FindConfig decides where to look, and LoadConfig below reports what is missing.
  const Case cases[] = {
      {"--config first", flag, with(env, &ConfigEnv::config, "named.cfg"), "!flag.cfg"},
      {"--profile over OSTREL_CONFIG", prof, with(env, &ConfigEnv::config, "named.cfg"), "!" + user_dir + "work.cfg"},
      {"then OSTREL_CONFIG", none, with(env, &ConfigEnv::config, "named.cfg"), "!named.cfg"},
      {"then OSTREL_PROFILE", none, with(env, &ConfigEnv::profile, "p1"), "!" + user_dir + "p1.cfg"},
      {"a profile under XDG_CONFIG_HOME", prof, with(env, &ConfigEnv::xdg_config_home, "/xdg"), "!/xdg/ostrelmgr/work.cfg"},
      {"the four keys: no file looked for", none, keys, ""},
      {"the four keys and a named file", flag, keys, "!flag.cfg"},
      {"the four keys and a profile", none, with(keys, &ConfigEnv::profile, "p"), "!" + user_dir + "p.cfg"},
      {"then ./config.cfg and the user's directory", none, env, "config.cfg " + user_cfg},
      {"XDG_CONFIG_HOME when absolute", none, with(env, &ConfigEnv::xdg_config_home, "/xdg"), "config.cfg /xdg/ostrelmgr/config.cfg"},
      {"a relative XDG_CONFIG_HOME is not used", none, with(env, &ConfigEnv::xdg_config_home, "rel"), "config.cfg " + user_cfg},
      {"no HOME: config.cfg", none, ConfigEnv{}, "config.cfg"},
      {"--config with --profile", {"a.cfg", true, "p"}, env, "--config and --profile both name a configuration: give one of them"},
      {"both variables", none, with(with(env, &ConfigEnv::config, "a"), &ConfigEnv::profile, "p"),
       "OSTREL_CONFIG and OSTREL_PROFILE both name a configuration: set one of them"},
      {"a profile with a slash", {"", true, "../x"}, env,
       "invalid profile name \"../x\" (--profile): a profile is a plain name, without \"/\", and not \".\" or \"..\""},
      {"profile ..", none, with(env, &ConfigEnv::profile, ".."),
       "invalid profile name \"..\" (OSTREL_PROFILE): a profile is a plain name, without \"/\", and not \".\" or \"..\""},
      {"an empty --profile", {"", true, ""}, env,
       "invalid profile name \"\" (--profile): a profile is a plain name, without \"/\", and not \".\" or \"..\""},
      {"a profile and nowhere to look", prof, ConfigEnv{},
       "profile \"work\": no configuration directory (HOME and XDG_CONFIG_HOME are unset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConfigSource> places;
    Status st = FindConfig(c.flags, c.env, &places);
    std::string got;
    for (const ConfigSource& p : places) {
      if (!got.empty()) got += " ";
      // Without the parentheses the path would belong to the second alternative alone, and a named
      // place would give just "!".
      got += (p.named ? "!" : "") + p.path;
    }
    // A failed lookup is compared by its message, so one column serves both outcomes. The empty
    // want of the four-keys case means success with no place to read.
    EXPECT_EQ(st.ok() ? got : st.message(), c.want);
  }

  // No file anywhere: the four keys alone serve; three do not.
  Config cfg;
  ConfigLoad load;
  // The third argument is true for a command that needs no configuration. These calls must stand
  // before config.cfg is written below, as they count on its absence.
  ASSERT_TRUE(LoadConfig(none, keys, false, &cfg, &load).ok());
  EXPECT_EQ(load.path, "");
  EXPECT_EQ(cfg.PrivateKey, "priv");
  EXPECT_EQ(cfg.Port, 80);
  EXPECT_EQ(cfg.Threads, 20);
  // With proxy_host gone the keys no longer suffice, so files are looked for. Neither exists, and
  // the error names the user's file and mentions config.cfg.
  ConfigEnv three = keys;
  three.proxy_host.clear();
  cfg = Config{};
  EXPECT_EQ(LoadConfig(none, three, false, &cfg, &load).message(),
            "open " + user_cfg + ": no such file or directory (and there is no config.cfg in the working directory)");
  // ... unless the command needs none.
  cfg = Config{};
  EXPECT_TRUE(LoadConfig(none, three, true, &cfg, &load).ok());
  // A named file must exist even then, a profile too.
  cfg = Config{};
  EXPECT_EQ(LoadConfig(ConfigFlags{"gone.cfg", false, ""}, keys, true, &cfg, &load).message(), "open gone.cfg: no such file or directory");
  EXPECT_EQ(LoadConfig(prof, keys, true, &cfg, &load).message(),
            "open " + user_dir + "work.cfg: no such file or directory");

  // ./config.cfg: its keys, the environment's over them, and one warning
  // per unknown key; one that does not look like a key is not named.
  Write("config.cfg", R"({"public_key":"file","private_key":"file","api_host":"a","proxy_host":"p","thread":2,"privte_key":"x","zz":1,)"
                      R"("sk-live-51Habc/DEF=":1,")" + std::string(65, 'k') + R"(":1,"clé_ü":1})");
  // Write leaves the mode to the umask; under 002 the file would be 0664, which the group can
  // write to and which is therefore refused.
  ASSERT_EQ(chmod("config.cfg", 0600), 0);
  ConfigEnv one = env;
  // private_key stands in the file too, so it shows which side wins; indicated_host is absent
  // there, so it shows that a value from the environment alone is taken.
  one.private_key = "env";
  one.indicated_host = "v.example.com";
  cfg = Config{};
  load = ConfigLoad{};
  Status st = LoadConfig(none, one, false, &cfg, &load);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(load.path, "config.cfg");
  EXPECT_EQ(cfg.PublicKey, "file");
  EXPECT_EQ(cfg.PrivateKey, "env");
  EXPECT_EQ(cfg.IndicatedHost, "v.example.com");
  // Warnings come in the order of the file's keys. The 65 letters differ from "zz" in length, not
  // in kind, so length alone can keep a key unnamed. Characters are counted, not bytes: "clé_ü" is
  // 5, though é and ü take two bytes each in UTF-8.
  EXPECT_EQ(load.warnings, (std::vector<std::string>{
                               "unknown key \"thread\" in config.cfg (did you mean \"threads\"?)",
                               "unknown key \"privte_key\" in config.cfg (did you mean \"private_key\"?)",
                               "unknown key \"zz\" in config.cfg",
                               "an unknown key of 19 characters in config.cfg",
                               "an unknown key of 65 characters in config.cfg",
                               "an unknown key of 5 characters in config.cfg",
                           }));

  // A key the environment gave is named by its variable in an error.
  cfg = Config{};
  load = ConfigLoad{};
  // config.cfg is still there with a proxy_host of "p", but the four keys in the environment keep
  // it from being looked for. The variable's name stands where Table's messages have the file's
  // path.
  EXPECT_EQ(LoadConfig(none, with(keys, &ConfigEnv::proxy_host, "ftp://p"), false, &cfg, &load).message(),
            "invalid proxy_host in the config: OSTREL_PROXY_HOST: the scheme \"ftp://\" is neither http:// nor https://");
  ASSERT_EQ(chdir(old), 0);
}

// Only a file of the user's (or root's) that nobody else can write is read.
TEST_F(ConfigTest, FilesOthersCanWriteAreRefused) {
  const std::string p = Write("c.cfg", std::string("{") + kKeys + "}");
  // The group's write bit, the others' write bit, then both, so each bit is shown to be enough by
  // itself.
  for (mode_t mode : {mode_t{0620}, mode_t{0602}, mode_t{0666}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
    Config c;
    const std::string msg = parse_config(p, &c).message();
    // The owner in the message depends on who runs the tests, so the text is checked in two pieces
    // around it.
    EXPECT_EQ(msg.rfind("refusing the configuration file " + p + ": group or others can write to it (owner ", 0), 0u) << msg;
    char m[8];
    snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    EXPECT_NE(msg.find(std::string(", mode ") + m + "); chmod go-w " + p), std::string::npos) << msg;
    EXPECT_EQ(c.PrivateKey, "") << "nothing is read from a refused file";
  }
}

// `help config` has a line for every key the file may hold.
TEST(ConfigHelpTest, ListsEveryKey) {
  const std::string help = ConfigHelpText();
  // The newline and two blanks tie the key to the start of a line, and the blank after it keeps a
  // longer key from matching for a shorter one.
  for (const std::string& key : ConfigKeys()) EXPECT_NE(help.find("\n  " + key + " "), std::string::npos) << key;
}

// The process that holds the key is not dumpable: checked in a child, as
// the flag cannot be set back by a process that is not privileged.
TEST(DumpableTest, MakeNonDumpable) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Being dumpable at the start is part of the check: a child already at 0 would otherwise pass
    // without MakeNonDumpable doing anything.
    const bool before = prctl(PR_GET_DUMPABLE) == 1;
    const bool done = MakeNonDumpable().ok();
    // _exit ends the child without running the remaining tests, exit handlers or a second flush of
    // buffers copied from the parent. The exit code is 0 when all three conditions hold.
    _exit(before && done && prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning just for a normal exit, so WIFEXITED comes first; a child killed by
  // a signal fails the test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ostrel
