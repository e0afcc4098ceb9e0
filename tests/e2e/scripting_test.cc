// The tool in scripts and cron jobs: JSON Lines output, --quiet, the
// configuration from the environment and the user's configuration
// directory, commands that need no configuration, warnings about unknown
// configuration keys, and a --showurl URL that can be fetched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using json = nlohmann::ordered_json;  // keys in the order written

// Every line of `text` parsed as one JSON object; a line that does not
// parse fails the test.
std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object()) << "not a JSON object: " << line;
    out.push_back(j);
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is not ended";
  return out;
}

std::vector<std::string> Keys(const json& j) {
  std::vector<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
  return k;
}

class ScriptingTest : public E2ETest {
 protected:
  void ConfigureEmulator(emu::Options* o) override { o->max_list_page = 3; }
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
  }
  void Store(const std::string& name, const std::string& content) {
    const std::string f = WriteFile("seed.bin", content);
    ASSERT_TRUE(emulator().StoreArchive("v", name, f, "text/plain").ok());
  }
  // The configuration's four keys as the environment gives them.
  std::vector<std::string> KeysEnv() {
    const std::string cfg = ReadFile(WriteConfig("v", Path("keys.json")));
    const json j = json::parse(cfg);
    std::remove(Path("keys.json").c_str());
    return {"OSTREL_PUBLIC_KEY=" + j["public_key"].get<std::string>(),
            "OSTREL_PRIVATE_KEY=" + j["private_key"].get<std::string>(),
            "OSTREL_API_HOST=" + j["api_host"].get<std::string>(),
            "OSTREL_PROXY_HOST=" + j["proxy_host"].get<std::string>()};
  }
};

// Names that break a hand-made JSON template come back exactly as stored,
// over several pages of the service's listing.
TEST_F(ScriptingTest, ArchiveListAsJsonLinesOverSeveralPages) {
  const std::vector<std::string> names = {
      "a \"quoted\" name", "line\nbreak", "back\\slash", "utf-8 \xc3\xa9t\xc3\xa9 \xe2\x9c\x93",
      "tab\there",         "plain1",      "plain2",     "z/last",
  };
  for (const std::string& n : names) Store(n, "content of " + n);
  WriteConfig("v");

  RunResult r = Run({"GetArchiveList", "--vault", "v", "--json", "--limit", "100"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // The log line goes to standard error; standard output is JSON only.
  EXPECT_NE(StripLogPrefix(r.err).find("[INFO]List At Most 100 Files\n"), std::string::npos) << r.err;
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), names.size() + 1) << r.out;
  EXPECT_EQ(lines.back(), json({{"next_marker", ""}}));
  lines.pop_back();
  std::vector<std::string> got;
  for (const json& j : lines) {
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"vault_name", "key", "hash", "mime_type", "size", "created",
                                                 "created_rfc3339", "modified", "modified_rfc3339"}));
    const std::string key = j["key"].get<std::string>();
    got.push_back(key);
    ArchiveInfo a;
    ASSERT_TRUE(emulator().DescribeArchive("v", key, &a).ok()) << key;
    EXPECT_EQ(j["vault_name"], "v");
    EXPECT_EQ(j["hash"], a.Hash);
    EXPECT_EQ(j["mime_type"], a.MimeType);
    EXPECT_EQ(j["size"], a.Size);
    EXPECT_EQ(j["created"], a.CreateTime);
    EXPECT_EQ(j["modified"], a.ModifyTime);
    // RFC 3339 in UTC, the same instant.
    char buf[32];
    const time_t t = static_cast<time_t>(a.CreateTime);
    struct tm tm;
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tm));
    EXPECT_EQ(j["created_rfc3339"], buf);
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_GE(emulator().requests().OfKind(emu::Kind::kList).size(), 3u);

  // Cut by --limit inside a page: the marker to go on from.
  r = Run({"GetArchiveList", "--vault", "v", "--json", "--limit", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines.back()["next_marker"], "");

  // A configuration that does not load: its error on standard error, as
  // standard output is for JSON.
  r = Run({"--config", "missing.cfg", "GetArchiveList", "--vault", "v", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "open missing.cfg: no such file or directory\n");

  // --json and --format do not go together.
  r = Run({"GetArchiveList", "--vault", "v", "--json", "--format", "{key}"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--json and --format cannot be used together"), std::string::npos) << r.err;
}

TEST_F(ScriptingTest, DescribeVaultAsJsonAndUnderQuiet) {
  ASSERT_TRUE(emulator().CreateVault("w").ok());
  WriteConfig("v");
  RunResult r = Run({"DescribeVault", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  std::set<std::string> vaults;
  for (const json& j : lines) {
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"vault_name", "vault_id", "created", "created_rfc3339",
                                                 "modified", "modified_rfc3339"}));
    EXPECT_FALSE(j["vault_id"].get<std::string>().empty());
    EXPECT_GT(j["created"].get<int64_t>(), 0);
    EXPECT_EQ(j["created_rfc3339"].get<std::string>().size(), 20u);
    vaults.insert(j["vault_name"].get<std::string>());
  }
  EXPECT_EQ(vaults, (std::set<std::string>{"v", "w"}));

  r = Run({"DescribeVault", "--vault", "w", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["vault_name"], "w");

  // The description is the command's result: --quiet keeps it, as it stands
  // without --quiet; --log-level 3 hides it as log_level 3 does.
  const RunResult plain = Run({"DescribeVault", "--vault", "w"});
  ASSERT_EQ(plain.exit_code, 0) << plain.Describe();
  ASSERT_TRUE(Has(plain, "\tVaultName:  w\n")) << plain.Describe();
  for (const char* q : {"-q", "--quiet"}) {
    r = Run({q, "DescribeVault", "--vault", "w"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.Out(), plain.Out());
    EXPECT_EQ(r.err, "");
  }
  r = Run({"--log-level", "3", "DescribeVault", "--vault", "w"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  // --log-level 1 overrides the file: lines carry their source.
  r = Run({"--log-level=1", "DescribeVault", "--vault", "w"});
  EXPECT_TRUE(Has(r, "[INFO]vault.cc:")) << r.Describe();
}

// The four keys from the environment, with no file anywhere; over a file's
// keys; OSTREL_CONFIG; the user's configuration directory; --config after
// the command name.
TEST_F(ScriptingTest, ConfigurationFromTheEnvironmentAndTheUsualPlaces) {
  const std::vector<std::string> keys = KeysEnv();
  RunOptions env;
  env.env = keys;
  RunResult r = Run({"DescribeVault", "--vault", "v"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "\tVaultName:  v\n")) << r.Describe();

  // Without the four keys and without a file: the error names the last
  // place looked at.
  r = Run({"DescribeVault"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "open " + home() + "/.config/ostrelmgr/config.cfg: no such file or directory"
                   " (and there is no config.cfg in the working directory)\n");

  // A file with a wrong private key: the environment's key wins.
  WriteConfig("v", "config.cfg", R"({"private_key": "wrong"})");
  RunOptions priv;
  priv.env = {keys[1]};
  r = Run({"DescribeVault", "--vault", "v"});
  EXPECT_FALSE(Has(r, "\tVaultName:  v\n")) << r.Describe();
  r = Run({"DescribeVault", "--vault", "v"}, priv);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "\tVaultName:  v\n")) << r.Describe();
  std::remove(Path("config.cfg").c_str());

  // The user's configuration directory, and XDG_CONFIG_HOME when absolute.
  WriteConfig("v", home() + "/.config/ostrelmgr/config.cfg");
  r = Run({"DescribeVault", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  RunOptions xdg;
  xdg.env = {"XDG_CONFIG_HOME=" + root() + "/xdg"};
  r = Run({"DescribeVault", "--vault", "v"}, xdg);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind("open " + root() + "/xdg/ostrelmgr/config.cfg: ", 0), 0u) << r.out;
  // ./config.cfg comes first.
  WriteConfig("v", "config.cfg", R"({"api_host": "127.0.0.1:1"})");
  r = Run({"DescribeVault", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();

  // OSTREL_CONFIG names the file; --config, before or after the command
  // name, wins over it.
  WriteConfig("v", Path("good.cfg"));
  RunOptions named;
  named.env = {"OSTREL_CONFIG=" + Path("good.cfg")};
  r = Run({"DescribeVault", "--vault", "v"}, named);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  r = Run({"--config", "config.cfg", "DescribeVault", "--vault", "v"}, named);
  EXPECT_EQ(r.exit_code, 1);
  r = Run({"DescribeVault", "--config", "good.cfg", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "\tVaultName:  v\n")) << r.Describe();
  // A named file must exist, whatever the environment gives.
  named.env = keys;
  named.env.push_back("OSTREL_CONFIG=" + Path("missing.cfg"));
  r = Run({"DescribeVault", "--vault", "v"}, named);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "open " + Path("missing.cfg") + ": no such file or directory\n");
}

// version, ETag and any command's help need no configuration file.
TEST_F(ScriptingTest, CommandsThatNeedNoConfiguration) {
  WriteFile("abc", "abc");
  RunResult r = Run({"version"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "ostrelmgr version 1.0.15 linux/amd64\n");
  r = Run({"ETag", "--file", "abc"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "AQAAAKmZPjZHBoFquj4lcXhQwmyc0Nid\n");
  for (const char* cmd : {"Sync", "DescribeVault", "MDownloadArchive"}) {
    for (const char* h : {"--help", "-h"}) {
      r = Run({cmd, h});
      EXPECT_EQ(r.exit_code, 0) << r.Describe();  // the help asked for; nothing ran
      EXPECT_EQ(r.out, UsageScreen(cmd));
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_TRUE(emulator().requests().All().empty());
}

// An unknown key: one warning on standard error naming it and the file,
// with the key meant when it is a near miss; the run goes on. The
// configuration's own errors name the file read.
TEST_F(ScriptingTest, UnknownConfigurationKeysAreNamed) {
  WriteConfig("v", "config.cfg", R"({"thread": 3, "log_levle": 2, "colour": "blue"})");
  RunResult r = Run({"DescribeVault", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "\tVaultName:  v\n"));
  EXPECT_EQ(StripLogPrefix(r.err),
            "[WARN]unknown key \"thread\" in config.cfg (did you mean \"threads\"?)\n"
            "[WARN]unknown key \"log_levle\" in config.cfg (did you mean \"log_level\"?)\n"
            "[WARN]unknown key \"colour\" in config.cfg\n");

  WriteFile("typo.cfg", R"({"public_key":"a","privte_key":"b","api_host":"h","proxy_host":"p"})");
  ASSERT_EQ(chmod(Path("typo.cfg").c_str(), 0600), 0);  // no warning about its mode
  r = Run({"--config", "typo.cfg", "DescribeVault"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "invalid public_key/private_key in the config: typo.cfg\n");
  EXPECT_EQ(StripLogPrefix(r.err), "[WARN]unknown key \"privte_key\" in typo.cfg (did you mean \"private_key\"?)\n");
}

// Sync --json: one line per file as it ends (a failed one with its error),
// a closing summary, and nothing else on standard output; exit 1. The next
// run finds the sent files up to date.
TEST_F(ScriptingTest, SyncAsJsonLinesWithOneFailedFile) {
  WriteConfig("v");
  const std::string a = WriteFile("data/a.txt", "alpha");
  const std::string b = WriteFile("data/b \"quoted\".txt", "bravo!");
  const std::string c = MakeRandomFile("data/sub/c.bin", 5 << 20);
  emu::Fault fail;
  fail.kind = emu::Kind::kInit;
  fail.status = 404;  // not retried
  fail.match = [b](const emu::RequestRecord& rec) { return rec.archive == b; };
  emulator().faults().Add(fail);

  RunResult r = Run({"Sync", "--vault", "v", "--dir", Path("data"), "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::vector<json> lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.Describe();
  std::map<std::string, json> by_path;
  for (size_t i = 0; i + 1 < lines.size(); ++i) by_path[lines[i]["path"].get<std::string>()] = lines[i];
  ASSERT_EQ(by_path.size(), 3u) << r.out;
  for (const std::string& sent : {a, c}) {
    const json& j = by_path[sent];
    EXPECT_EQ(Keys(j), (std::vector<std::string>{"path", "archive", "size", "etag", "outcome", "seconds"}));
    EXPECT_EQ(j["archive"], sent);
    EXPECT_EQ(j["outcome"], "sent");
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", sent, &info).ok());
    EXPECT_EQ(j["etag"], info.Hash);
    EXPECT_EQ(j["size"], info.Size);
    EXPECT_GE(j["seconds"].get<double>(), 0);
  }
  const json& failed = by_path[b];
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["size"], 6);
  EXPECT_EQ(failed["error"].get<std::string>().rfind("404 X-SessionId: ", 0), 0u) << failed;
  const json& sum = lines.back();
  EXPECT_EQ(sum["summary"], true);
  EXPECT_EQ(sum["files"], 3);
  EXPECT_EQ(sum["sent"], 2);
  EXPECT_EQ(sum["failed"], 1);
  EXPECT_EQ(sum["up_to_date"], 0);
  EXPECT_EQ(sum["bytes"], 5 + (5 << 20));
  // The log lines are on standard error.
  EXPECT_NE(r.err.find("not all files synced!"), std::string::npos) << r.err;

  r = Run({"Sync", "--vault", "v", "--dir", Path("data"), "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  lines = JsonLines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["outcome"], lines[i]["path"] == b ? "sent" : "up to date") << lines[i];
  }
  EXPECT_EQ(lines.back()["up_to_date"], 2);
  EXPECT_EQ(lines.back()["sent"], 1);

  r = Run({"Sync", "--vault", "v", "--dir", Path("data"), "--json", "--dryrun"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
}

// The other transfer commands: one line per file and the summary, the
// ETag of what was stored or verified.
TEST_F(ScriptingTest, TransfersAsJsonLines) {
  WriteConfig("v");
  const std::string f = MakeRandomFile("one.bin", 3 << 20);
  WriteFile("tree/x", "x");
  WriteFile("tree/d/y", "yy");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;  // path, archive
  };
  const Case cases[] = {
      {{"PutArchive", "--vault", "v", "--file", f, "--archive", "p1"}, {{f, "p1"}}},
      {{"MputArchive", "--vault", "v", "--file", f, "--archive", "m1"}, {{f, "m1"}}},
      {{"PutArchive", "--vault", "v", "--dir", Path("tree"), "--trimpath", Path("tree/"), "--prefix", "t/"},
       {{Path("tree/x"), "t/x"}, {Path("tree/d/y"), "t/d/y"}}},
      {{"MputArchive", "--vault", "v", "--dir", Path("tree"), "--trimpath", Path("tree/"), "--prefix", "u/"},
       {{Path("tree/x"), "u/x"}, {Path("tree/d/y"), "u/d/y"}}},
      {{"MDownloadArchive", "--vault", "v", "--archive", "m1", "--saveas", Path("m1.out")}, {{Path("m1.out"), "m1"}}},
      {{"MDownloadArchive", "--vault", "v", "--dir", Path("restored"), "--prefix", "t/"},
       {{Path("restored/x"), "t/x"}, {Path("restored/d/y"), "t/d/y"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    SCOPED_TRACE(args[0] + " " + args[3]);
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::vector<json> lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), c.files.size() + 1) << r.Describe();
    std::set<std::pair<std::string, std::string>> got;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const json& j = lines[i];
      got.insert({j["path"].get<std::string>(), j["archive"].get<std::string>()});
      EXPECT_EQ(j["outcome"], "sent") << j;
      ArchiveInfo info;
      ASSERT_TRUE(emulator().DescribeArchive("v", j["archive"].get<std::string>(), &info).ok()) << j;
      EXPECT_EQ(j["etag"], info.Hash) << j;
      EXPECT_EQ(j["size"], info.Size) << j;
    }
    EXPECT_EQ(got, (std::set<std::pair<std::string, std::string>>(c.files.begin(), c.files.end())));
    EXPECT_EQ(lines.back()["summary"], true);
    EXPECT_EQ(lines.back()["sent"], static_cast<int64_t>(c.files.size()));
    EXPECT_EQ(lines.back()["failed"], 0);
  }
  EXPECT_EQ(ReadFile(Path("restored/d/y")), "yy");
}

// --quiet: a transfer that succeeds prints nothing, one that fails only its
// errors.
TEST_F(ScriptingTest, QuietTransfersPrintOnlyErrors) {
  WriteConfig("v");
  const std::string f = MakeRandomFile("one.bin", 5 << 20);
  WriteFile("tree/x", "x");
  WriteFile("tree/d/y", "yy");
  struct Case {
    std::vector<std::string> args;
    emu::Kind fails;  // the request kind a 404 fails on the second run
  };
  const Case cases[] = {
      {{"PutArchive", "--vault", "v", "--file", f, "--archive", "p1"}, emu::Kind::kSinglePut},
      {{"PutArchive", "--vault", "v", "--dir", Path("tree")}, emu::Kind::kSinglePut},
      {{"MputArchive", "--vault", "v", "--file", f, "--archive", "m1"}, emu::Kind::kInit},
      {{"MputArchive", "--vault", "v", "--dir", Path("tree"), "--prefix", "m/"}, emu::Kind::kInit},
      {{"Sync", "--vault", "v", "--dir", Path("tree"), "--prefix", "s/"}, emu::Kind::kInit},
      {{"MDownloadArchive", "--vault", "v", "--archive", "m1", "--saveas", Path("m1.out")}, emu::Kind::kBlockDownload},
      {{"MDownloadArchive", "--vault", "v", "--dir", Path("restored"), "--prefix", "m/"}, emu::Kind::kBlockDownload},
      {{"DownloadArchive", "--vault", "v", "--archive", "m1", "--saveas", Path("d1.out")}, emu::Kind::kDownload},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args[0] + " " + c.args[3]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    if (c.args[0] == "Sync") WriteFile("tree/x", "changed");  // something to send again
    if (c.args[0] == "MDownloadArchive" && c.args[4] == Path("restored")) {
      std::remove(Path("restored/x").c_str());
    }
    emu::Fault fault;
    fault.kind = c.fails;
    fault.status = 404;
    fault.count = -1;
    emulator().faults().Add(fault);
    r = Run(args);
    emulator().faults().Clear();
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.OutLines().empty());
    for (const std::string& line : r.OutLines()) {
      if (line.rfind("[ERROR]", 0) == 0 || line.rfind("[", 0) != 0) continue;  // errors and their continuation
      ADD_FAILURE() << "not an error line: " << line << "\n" << r.Describe();
    }
  }
}

// --showurl prints a URL curl can fetch: the port once, and for an address
// the Host header to send.
TEST_F(ScriptingTest, ShowUrlCanBeFetched) {
  struct Case {
    std::string cfg;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {R"({"proxy_host": "proxy.example.com:8080", "port": 80})", {"[INFO]http://v.example.com:8080/a"}},
      {R"({"proxy_host": "proxy.example.com", "port": 81})", {"[INFO]http://v.example.com:81/a"}},
      {R"({"proxy_host": "127.0.0.1:59289", "indicated_host": "v.example.com"})",
       {"[INFO]http://127.0.0.1:59289/a", "[INFO]send it with the header \"Host: v.example.com\""}},
      {R"({"proxy_host": "10.1.2.3", "port": 8081, "indicated_host": "h.example"})",
       {"[INFO]http://10.1.2.3:8081/a", "[INFO]send it with the header \"Host: h.example\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg);
    WriteConfig("v", "config.cfg", c.cfg);
    RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out", "--showurl",
                       "--auth=false"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.OutLines(), c.out);
    // The URL is the command's result: --quiet keeps it.
    r = Run({"-q", "DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out", "--showurl",
             "--auth=false"});
    EXPECT_EQ(r.OutLines(), c.out);
  }
  // The address URL, fetched with the Host header it names.
  Store("a", "hello");
  WriteConfig("v");
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out", "--showurl"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  const std::vector<std::string> lines = r.OutLines();
  ASSERT_EQ(lines.size(), 2u) << r.Describe();
  const std::string url = lines[0].substr(6);
  const std::string host = lines[1].substr(lines[1].find("Host: "), std::string::npos);
  const std::string cmd = "curl -sS -f -o " + Path("fetched") + " -H '" + host.substr(0, host.size() - 1) +
                          "' '" + url + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(ReadFile(Path("fetched")), "hello");
}

}  // namespace
}  // namespace ostrel::e2e

namespace ostrel::e2e {
namespace {

// A --json run ended by a signal still closes its output with the summary
// line, counting the files ended before the signal, so that a script
// reading it knows what was done.
TEST_F(ScriptingTest, InterruptedJsonRunStillWritesItsSummary) {
  WriteConfig("v");
  for (const char* n : {"a", "b", "c"}) WriteFile(std::string("data/") + n, n);
  emu::Fault hold;
  hold.kind = emu::Kind::kSinglePut;
  hold.action = emu::Fault::Action::kStall;
  hold.stall = std::chrono::milliseconds(60000);
  hold.count = -1;
  hold.match = [](const emu::RequestRecord& r) { return r.target.find("/a") == std::string::npos; };
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    emulator().faults().Clear();
    emulator().requests().Clear();
    emulator().faults().Add(hold);
    RunOptions o;
    o.interrupt_signal = sig;
    // Once the first file's line is out (the others are held).
    o.interrupt_on_output = [](std::string_view out) {
      return out.find("\"outcome\":\"sent\"") != std::string_view::npos;
    };
    const RunResult r = Run({"PutArchive", "--vault", "v", "--dir", "data", "--json"}, o);
    ASSERT_TRUE(r.interrupted) << r.Describe();
    EXPECT_EQ(r.exit_code, sig == SIGINT ? 255 : 143) << r.Describe();
    const std::vector<json> lines = JsonLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.Describe();
    const json& last = lines.back();
    EXPECT_EQ(last.value("summary", false), true) << r.Describe();
    EXPECT_EQ(last.value("sent", -1), 1) << r.Describe();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const json& j) { return j.contains("summary"); }),
              1);
  }
}

}  // namespace
}  // namespace ostrel::e2e

namespace ostrel::e2e {
namespace {

// Results that cannot be written are a failed run: with standard output on
// a full disk each command exits 1 and says so once on standard error
// (where the log lines, also on standard output, could not say it). What
// the run did is done all the same.
TEST_F(ScriptingTest, ResultsThatCannotBeWrittenFailTheRun) {
  WriteConfig("v");
  Store("kept", "k");
  WriteFile("data/a", "a");
  WriteFile("data/b", "b");
  const std::string full = "ostrelmgr: write standard output: No space left on device\n";
  const std::vector<std::vector<std::string>> cases = {
      {"PutArchive", "--vault", "v", "--dir", "data", "--dryrun"},
      {"GetArchiveList", "--vault", "v"},
      {"GetArchiveList", "--vault", "v", "--json"},
      {"ETag", "data/a"},
      {"DescribeVault", "--vault", "v"},
      {"PutArchive", "--vault", "v", "--dir", "data", "--prefix", "j/", "--json"},
  };
  RunOptions o;
  o.stdout_path = "/dev/full";
  for (const auto& args : cases) {
    const RunResult r = Run(args, o);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    if (json) {
      // Under --json the log lines are on standard error too.
      EXPECT_TRUE(r.err.size() >= full.size() &&
                  r.err.compare(r.err.size() - full.size(), full.size(), full) == 0)
          << r.Describe();
    } else {
      EXPECT_EQ(r.err, full) << r.Describe();
    }
  }
  EXPECT_EQ(StoredSha256("v", "j/a"), Sha256("a"));  // the files were sent
}

}  // namespace
}  // namespace ostrel::e2e
