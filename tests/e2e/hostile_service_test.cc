// A service that misbehaves: gateway failures without a RetCode, listings
// that never end, replies too large or too deep to decode, a PUT that is
// never answered, bodies cut short, schemes written in capitals. Each is a
// failure the user sees as one (exit 1, no success line, the cause named),
// or is ridden out by the retries, and never a hang.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;
using Clock = std::chrono::steady_clock;

class HostileServiceTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  void Store(const std::string& archive, const std::string& content) {
    const std::string f = WriteFile("seed/" + archive, content);
    ASSERT_TRUE(emulator().StoreArchive("v", archive, f).ok());
  }
  void Plan(Kind kind, Fault::Action action, int status, std::string body, int64_t count = 1,
            int64_t after_bytes = -1) {
    Fault f;
    f.kind = kind;
    f.action = action;
    f.status = status;
    f.body = std::move(body);
    f.count = count;
    f.after_bytes = after_bytes;
    emulator().faults().Add(f);
  }
  int64_t Count(Kind k) { return static_cast<int64_t>(emulator().requests().OfKind(k).size()); }
};

// A gateway's 502, with a JSON body that has no RetCode (read as 0 it would
// be a success) or with an HTML page holding an escape sequence: every
// command fails, names the status and what the body says, prints the body's
// control bytes escaped, and claims no success. Nothing is deleted.
TEST_F(HostileServiceTest, GatewayFailuresAreFailures) {
  Store("keep", "kept content");
  ASSERT_TRUE(emulator().CreateVault("w").ok());
  struct Body {
    std::string body;
    std::string named;  // what the error line says after "status 502: "
  } bodies[] = {
      {R"({"message":"Bad Gateway"})", "Bad Gateway"},
      {"<html>\x1b[2J\x1b]0;owned\x07 bad gateway</html>",
       "<html>\\x1b[2J\\x1b]0;owned\\x07 bad gateway</html>"},
  };
  struct Command {
    Kind kind;
    std::vector<std::string> args;
  } commands[] = {
      {Kind::kVaultAction, {"CreateVault", "--vault", "x"}},
      {Kind::kVaultAction, {"DescribeVault"}},
      {Kind::kVaultAction, {"DescribeVault", "--vault", "w"}},
      {Kind::kVaultAction, {"DeleteVault", "--vault", "w"}},
      {Kind::kList, {"GetArchiveList", "--vault", "v"}},
      {Kind::kDelete, {"DeleteArchive", "--vault", "v", "--archive", "keep"}},
      {Kind::kActivate, {"ActivateArchive", "--vault", "v", "--archive", "keep"}},
  };
  for (const Body& b : bodies) {
    for (const Command& c : commands) {
      SCOPED_TRACE(c.args.front() + " with " + b.named);
      Plan(c.kind, Fault::Action::kStatus, 502, b.body);
      RunResult r = Run(c.args);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_TRUE(Has(r, "status 502: " + b.named)) << r.Describe();
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.Describe();
      for (const char* claim : {"uccess", "[INFO]", "NextMarker"}) {
        EXPECT_FALSE(Has(r, claim)) << r.Describe();
      }
      EXPECT_EQ(emulator().faults().Pending(), 0);
    }
  }
  EXPECT_EQ(emulator().ArchiveNames("v"), std::vector<std::string>{"keep"});
  RunResult described = Run({"DescribeVault", "--vault", "w"});
  EXPECT_TRUE(Has(described, "VaultName:  w")) << described.Describe();
}

// A listing whose NextMarker comes back again would page for ever: the
// command stops at the repeat, naming the marker; the hash lookup of a
// download stops too (the download is then reported unverified).
TEST_F(HostileServiceTest, MarkerLoopsEnd) {
  Store("a", "abcdef");
  const std::string loop = R"({"RetCode":0,"NextMarker":"m1","DataSet":[]})";
  Plan(Kind::kList, Fault::Action::kStatus, 200, loop, -1);
  RunResult r = Run({"GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]get archive list: the service sent the marker \"m1\" a second "
                         "time; the listing would never end"))
      << r.Describe();
  EXPECT_EQ(Count(Kind::kList), 2);

  // The lookup asks from the archive's name on: a marker before it is one
  // that does not move on.
  emulator().faults().Clear();
  Plan(Kind::kList, Fault::Action::kStatus, 200, loop, -1);
  r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "got"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "not verified")) << r.Describe();
  EXPECT_TRUE(Has(r, "the listing sent the marker")) << r.Describe();
  EXPECT_LE(Count(Kind::kList), 4);
}

// A page of 100 MB, or one nested a thousand levels deep, is refused before
// it is decoded, with an error that says so.
TEST_F(HostileServiceTest, OversizedAndDeepRepliesAreRefused) {
  struct Case {
    Kind kind;
    std::vector<std::string> args;
    int64_t bytes;
    std::string pattern;
    std::string error;
  } cases[] = {
      {Kind::kList, {"GetArchiveList", "--vault", "v"}, 100 << 20,
       R"({"RetCode":0,"DataSet":[{"ArchiveName":")" + std::string(1000, 'a'),
       "reply body longer than 67108864 bytes"},
      {Kind::kList, {"GetArchiveList", "--vault", "v"}, 4000, "[", "deeper than 256 levels"},
      {Kind::kVaultAction, {"DescribeVault"}, 100 << 20, "[", "reply body longer than 67108864 bytes"},
      {Kind::kVaultAction, {"DescribeVault"}, 4000, "{\"a\":", "deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.error);
    Plan(c.kind, Fault::Action::kFlood, 200, c.pattern, 1, c.bytes);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, c.error)) << r.Describe();
    EXPECT_EQ(r.OutLines().size(), 1u) << r.Describe();
  }
}

// A PUT whose body the service reads and then never answers: with the idle
// timeout shortened, the attempt fails as no reply and the next one (the
// service answers again) stores the archive; a service that never answers
// fails the command after its attempts, long before the stall ends.
TEST_F(HostileServiceTest, SilentPutFailsAndIsRetried) {
  const std::string f = MakeRandomFile("data/f.bin", 100000);
  RunOptions o;
  o.env = {"OSTREL_IDLE_TIMEOUT_MS=1000"};
  o.timeout = std::chrono::seconds(60);
  for (int64_t silent : {1, -1}) {
    SCOPED_TRACE(silent);
    emulator().faults().Clear();
    Fault stall;
    stall.kind = Kind::kSinglePut;
    stall.action = Fault::Action::kStall;
    stall.after_bytes = 100000 - 1;  // the whole body is on its way
    stall.stall = std::chrono::seconds(120);
    stall.count = silent;
    emulator().faults().Add(stall);
    const int64_t before = Count(Kind::kSinglePut);
    const auto t0 = Clock::now();
    RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"}, o);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
    EXPECT_TRUE(Has(r, "no reply headers within 1s")) << r.Describe();
    if (silent == 1) {
      EXPECT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(Count(Kind::kSinglePut) - before, 2);
      EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_EQ(Count(Kind::kSinglePut) - before, 3);
    }
  }
}

// A body that ends early without a Content-Length, and without a hash to
// catch it: the size the listing shows decides. The run fails, the file is
// kept for a look. MDownloadArchive compares its probed size likewise.
TEST_F(HostileServiceTest, ShortDownloadsFail) {
  Store("a", "abcdef");
  // The listing shows the archive without a hash.
  Plan(Kind::kList, Fault::Action::kStatus, 200,
       R"({"RetCode":0,"DataSet":[{"ArchiveName":"a","Size":6}]})", -1);
  Plan(Kind::kDownload, Fault::Action::kTruncate, 200, "", 1, 3);
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "got"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "3 bytes arrived, the service lists 6")) << r.Describe();
  EXPECT_FALSE(Has(r, "success")) << r.Describe();
  EXPECT_EQ(ReadFile(Path("got")), "abc");

  emulator().faults().Clear();
  Plan(Kind::kList, Fault::Action::kStatus, 200,
       R"({"RetCode":0,"DataSet":[{"ArchiveName":"a","Size":9}]})", -1);
  r = Run({"MDownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "mgot"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "6 bytes arrived, the service lists 9")) << r.Describe();
  EXPECT_EQ(ReadFile(Path("mgot")), "abcdef");
}

// Schemes are read without regard to case; a scheme that is neither http
// nor https is a configuration error naming the key and the file, not a
// host name.
TEST_F(HostileServiceTest, SchemesInConfiguration) {
  const std::string proxy = "127.0.0.1:" + std::to_string(emulator().proxy_port());
  const std::string api = "127.0.0.1:" + std::to_string(emulator().api_port());
  struct Case {
    std::string json;
    int exit_code;
    std::string out;  // a text of standard output
  } cases[] = {
      {R"({"proxy_host": "Http://)" + proxy + R"(", "api_host": "HTTP://)" + api + "\"}", 0,
       "NextMarker: "},
      {R"({"proxy_host": "ftp://)" + proxy + "\"}", 1,
       "invalid proxy_host in the config: config.cfg: the scheme \"ftp://\" is neither http:// nor https://"},
      {R"({"api_host": "Gopher://)" + api + "\"}", 1,
       "invalid api_host in the config: config.cfg: the scheme \"Gopher://\" is neither http:// nor https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    WriteConfig("v", "config.cfg", c.json);
    RunResult r = Run({"GetArchiveList", "--vault", "v"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.Describe();
    EXPECT_TRUE(Has(r, c.out)) << r.Describe();
  }
  EXPECT_EQ(Count(Kind::kList), 1);
}

// A reply that trickles (one byte every 1.5 s) keeps under the idle limit
// (2 s) for ever; the speed floor, its window shortened to 3 s, fails the
// block as no reply and the next attempt gets the block.
TEST_F(HostileServiceTest, TricklingReplyFailsAndIsRetried) {
  const std::string src = MakeRandomFile("src/d", (4 << 20) + 100, 7);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", src).ok());
  Fault trickle;
  trickle.kind = Kind::kBlockDownload;
  trickle.action = Fault::Action::kTrickle;
  trickle.stall = std::chrono::milliseconds(1500);
  emulator().faults().Add(trickle);
  RunOptions o;
  o.env = {"OSTREL_IDLE_TIMEOUT_MS=2000", "OSTREL_LOW_SPEED_TIME_MS=3000"};
  o.timeout = std::chrono::seconds(60);
  RunResult r = Run({"MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas",
                     Path("d.out"), "--threads", "1"},
                    o);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "slower than 1024 bytes/s for 3s")) << r.Describe();
  EXPECT_EQ(FileSha256(Path("d.out")), FileSha256(src));
  EXPECT_EQ(Count(Kind::kBlockDownload), 3);  // two blocks, one of them twice
}

// The service's reason for refusing a file reaches the file's JSON line,
// escaped (the terminal never gets its control bytes).
TEST_F(HostileServiceTest, RefusalReasonInJsonLines) {
  WriteFile("tree/x.txt", "x");
  for (const char* command : {"PutArchive", "MputArchive"}) {
    SCOPED_TRACE(command);
    const Kind kind = std::string(command) == "PutArchive" ? Kind::kSinglePut : Kind::kInit;
    Plan(kind, Fault::Action::kStatus, 400,
         R"({"RetCode":400,"ErrMsg":"name \u001b[2J refused","SessionId":"s"})");
    RunResult r = Run({command, "--vault", "v", "--dir", Path("tree"), "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.Describe();
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.Describe();
    const std::string line = r.out.substr(0, r.out.find('\n'));
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["outcome"], "failed") << line;
    const std::string error = j["error"];
    EXPECT_NE(error.find("name \\x1b[2J refused"), std::string::npos) << line;

    // A name the service itself refuses.
    r = Run({command, "--vault", "v", "--file", Path("tree/x.txt"), "--archive",
             std::string(1100, 'n'), "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    const auto refused = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
    EXPECT_NE(refused["error"].get<std::string>().find("archive name is longer than 1024 bytes"),
              std::string::npos)
        << r.out;
  }
}

// The same for a restore: a block refused with a reason.
TEST_F(HostileServiceTest, RefusalReasonInRestoreJsonLines) {
  Store("bak/x.txt", "x content");
  Plan(Kind::kBlockDownload, Fault::Action::kStatus, 400,
       R"({"RetCode":400,"ErrMsg":"block \u001b]0;refused","SessionId":"s"})");
  RunResult r = Run({"MDownloadArchive", "--vault", "v", "--dir", Path("restored"), "--prefix",
                     "bak/", "--json"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.Describe();
  const auto j = nlohmann::json::parse(r.out.substr(0, r.out.find('\n')));
  EXPECT_EQ(j["outcome"], "failed") << r.out;
  EXPECT_NE(j["error"].get<std::string>().find("reason: block \\x1b]0;refused"), std::string::npos)
      << r.out;
}

// A vault that does not exist, or credentials the service refuses: the run
// ends at the first reply that says so, with one error for it, however many
// files and threads (not an error for every file).
TEST_F(HostileServiceTest, RefusedRunEndsAtTheFirstReply) {
  for (int i = 0; i < 40; ++i) WriteFile("many/f" + std::to_string(i), "content " + std::to_string(i));
  WriteConfig("nov", "nov.cfg", R"({"threads": 8})");
  WriteConfig("v", "badkey.cfg", R"({"threads": 8, "private_key": "not-the-key"})");
  struct Case {
    const char* config;
    const char* command;
    const char* reason;
  } cases[] = {
      {"nov.cfg", "PutArchive", "vault not found: nov"},
      {"nov.cfg", "MputArchive", "vault not found: nov"},
      {"nov.cfg", "Sync", "vault not found: nov"},
      {"badkey.cfg", "PutArchive", "signature does not match"},
      {"badkey.cfg", "Sync", "signature does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " " + c.command);
    emulator().requests().Clear();
    const std::string vault = std::string(c.config) == "nov.cfg" ? "nov" : "v";
    RunResult r = Run({"-q", "--config", c.config, c.command, "--vault", vault, "--dir", Path("many")});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    int reasons = 0;
    for (const std::string& line : r.OutLines()) reasons += line.find(c.reason) != std::string::npos;
    EXPECT_EQ(reasons, 1) << r.Describe();
    const int64_t sent = Count(Kind::kSinglePut) + Count(Kind::kInit);
    EXPECT_EQ(sent, std::string(c.command) == "Sync" ? 0 : 1) << r.Describe();
    if (std::string(c.command) != "Sync") {
      EXPECT_TRUE(Has(r, "; the run stopped there: the service would refuse every other file the same way"))
          << r.Describe();
    }
  }
}

// Under -q a failure reply's body is not written at all (it is an info
// line otherwise): standard output holds the error lines, each whole.
TEST_F(HostileServiceTest, FailureBodiesStayOffStandardOutputUnderQuiet) {
  const std::string f = MakeRandomFile("data/f.bin", (4 << 20) + 10, 3);
  ASSERT_TRUE(emulator().StoreArchive("v", "d", f).ok());
  struct Case {
    Kind kind;
    std::vector<std::string> args;
  } cases[] = {
      {Kind::kPart, {"-q", "MputArchive", "--vault", "v", "--file", f, "--archive", "a"}},
      {Kind::kBlockDownload,
       {"-q", "MDownloadArchive", "--vault", "v", "--archive", "d", "--saveas", Path("d.out")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Plan(c.kind, Fault::Action::kStatus, 404, "", 1);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_FALSE(Has(r, "RetCode")) << r.Describe();
    for (const std::string& line : r.OutLines()) EXPECT_EQ(line.rfind("[ERROR]", 0), 0u) << line;
  }
}

}  // namespace
}  // namespace ostrel::e2e

namespace ostrel::e2e {
namespace {

// A listing page that holds a name the service sent as bytes that are not
// UTF-8: that entry fails alone (named escaped, counted failed, exit 1);
// the rest of the page is restored, or synced, as usual.
TEST_F(HostileServiceTest, ANameThatIsNotUtf8FailsOnlyItsEntry) {
  Store("p/good", "g");
  const std::string page =
      "{\"RetCode\":0,\"NextMarker\":\"\",\"DataSet\":["
      "{\"ArchiveName\":\"p/caf\xe9\",\"Size\":1},"
      "{\"ArchiveName\":\"p/good\",\"Size\":1}]}";

  Plan(Kind::kList, Fault::Action::kStatus, 200, page);
  RunResult r = Run({"MDownloadArchive", "--vault", "v", "--nobar", "--dir", "into", "--prefix", "p/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(ReadFile(Path("into/good")), "g");
  EXPECT_TRUE(HasLine(r, "[ERROR]MDownloadArchive: refused archive name [p/caf\\xe9]: is not valid "
                         "UTF-8"))
      << r.Describe();
  EXPECT_TRUE(Has(r, "1 failed")) << r.Describe();

  WriteFile("data/a", "a");
  // The dry run says the same: the entry fails, nothing would be deleted.
  Plan(Kind::kList, Fault::Action::kStatus, 200, page);
  r = Run({"Sync", "--vault", "v", "--dir", "data", "--trimpath", Path("data/"), "--prefix", "p/",
           "--delete", "--dryrun"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "p/caf\\xe9 is not valid UTF-8")) << r.Describe();
  EXPECT_FALSE(Has(r, "would delete")) << r.Describe();

  Plan(Kind::kList, Fault::Action::kStatus, 200, page);
  r = Run({"Sync", "--vault", "v", "--dir", "data", "--trimpath", Path("data/"), "--prefix", "p/",
           "--delete"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]list archives: the archive name p/caf\\xe9 is not valid UTF-8; it "
                         "is left as it is"))
      << r.Describe();
  EXPECT_TRUE(Has(r, "summary: 1 files sent, 1 failed")) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "p/a"), Sha256("a"));
  // A failed entry forbids deleting: the extra stays.
  EXPECT_EQ(StoredSha256("v", "p/good"), Sha256("g"));
}

}  // namespace
}  // namespace ostrel::e2e
