// The tool over TLS end to end: the emulator serves both ports with a
// certificate from a throw-away CA made here, and the configuration asks for
// https. Every command works as over plain HTTP; a certificate that does not
// verify stops a command before anything is sent; an https request is never
// redirected to plain HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/test_ca.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;

class TlsTest : public E2ETest {
 protected:
  // The emulator's certificate names the vault hosts it serves and the
  // loopback address of its management API.
  void ConfigureEmulator(emu::Options* o) override {
    const std::string dir = root() + "/tls";
    if (!fs::exists(dir + "/server.pem")) {
      fs::create_directories(dir);
      TestCA ca("ostrel test CA");
      ASSERT_TRUE(ca.ok());
      ASSERT_TRUE(ca.WriteCert(dir + "/ca.pem").ok());
      ASSERT_TRUE(ca.Issue({"*.ostrelemu.local"}, {"127.0.0.1"}, dir + "/server.pem",
                           dir + "/server.key")
                      .ok());
      TestCA other("another CA");
      ASSERT_TRUE(other.WriteCert(dir + "/other-ca.pem").ok());
    }
    o->tls_cert = dir + "/server.pem";
    o->tls_key = dir + "/server.key";
    o->tls_ca = dir + "/ca.pem";
  }

  std::string TlsFile(const std::string& name) const { return root() + "/tls/" + name; }
};

TEST_F(TlsTest, WrittenConfigurationAsksForTLS) {
  const std::string cfg = ReadFile(WriteConfig("v"));
  const std::string port = std::to_string(emulator().proxy_port());
  EXPECT_NE(cfg.find("\"proxy_host\": \"https://127.0.0.1:" + port + "\""), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"api_host\": \"https://127.0.0.1:"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("\"ca_file\": \"" + TlsFile("ca.pem") + "\""), std::string::npos) << cfg;
}

// Every command, in the order a user would run them, over TLS: each
// succeeds, the bytes arrive whole both ways, and the emulator saw only TLS
// connections, the proxy's asking for the vault's host name.
TEST_F(TlsTest, EveryCommandWorks) {
  WriteConfig("v");
  const std::string big = MakeRandomFile("data/big.bin", (9 << 20) + 12345, 7);
  const std::string small = MakeRandomFile("data/small.bin", 1000, 8);
  MakeRandomFile("tree/a.bin", 3000, 9);
  MakeRandomFile("tree/sub/b.bin", (5 << 20) + 1, 10);
  MakeRandomFile("synced/c.bin", 20000, 11);

  struct Step {
    std::vector<std::string> args;
    std::string expect;  // a text of the output of a success
  };
  const std::vector<Step> steps = {
      {{"version"}, ""},
      {{"CreateVault", "--vault", "v"}, "CreateVault Success"},
      {{"CreateVault", "--vault", "w"}, "CreateVault Success"},
      {{"DescribeVault"}, "w"},
      {{"DeleteVault", "--vault", "w"}, "delete vault [w] success"},
      {{"PutArchive", "--vault", "v", "--file", small, "--archive", "small"},
       "Put [ " + small + " ] success"},
      {{"PutArchive", "--vault", "v", "--dir", "tree"}, "summary: 2 files sent, 0 failed"},
      {{"MputArchive", "--vault", "v", "--file", big, "--archive", "big"},
       "Mput archive [v:big] success"},
      {{"MputArchive", "--vault", "v", "--dir", "tree", "--prefix", "m/"},
       "summary: 2 files sent, 0 failed"},
      {{"Sync", "--vault", "v", "--dir", "synced"}, "summary: 1 files sent, 0 failed"},
      {{"GetArchiveList", "--vault", "v"}, "big"},
      {{"ActivateArchive", "--vault", "v", "--archive", "big"}, "activate archive [ big ] success"},
      {{"DownloadArchive", "--vault", "v", "--archive", "small", "--saveas", "small.got"},
       "Download [v:small] success"},
      {{"MDownloadArchive", "--vault", "v", "--archive", "big", "--saveas", "big.got"}, ""},
      {{"ETag", "--file", big}, ""},
      {{"DeleteArchive", "--vault", "v", "--archive", "small"}, "delete archive [ small ] success"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args.front());
    RunResult r = Run(s.args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Has(r, s.expect)) << r.Describe();
    EXPECT_FALSE(Has(r, "[ERROR]")) << r.Describe();
  }
  EXPECT_EQ(FileSha256(Path("small.got")), FileSha256(small));
  EXPECT_EQ(FileSha256(Path("big.got")), FileSha256(big));
  EXPECT_EQ(StoredSha256("v", "big"), FileSha256(big));
  EXPECT_EQ(StoredSha256("v", "m/b.bin"), FileSha256(Path("tree/sub/b.bin")));
  EXPECT_EQ(StoredSha256("v", Path("synced/c.bin")), FileSha256(Path("synced/c.bin")));
  EXPECT_EQ(emulator().ArchiveNames("v").size(), 6u);

  // What went over the wire: TLS only, every kind of request among it.
  std::set<Kind> kinds;
  for (const emu::RequestRecord& rec : emulator().requests().All()) {
    SCOPED_TRACE(rec.method + " " + rec.target);
    kinds.insert(rec.kind);
    EXPECT_TRUE(rec.tls);
    // The management API is named by address, which TLS does not send.
    EXPECT_EQ(rec.tls_name, rec.kind == Kind::kVaultAction ? "" : emu::Emulator::VaultHost("v"));
  }
  for (Kind k : {Kind::kVaultAction, Kind::kList, Kind::kActivate, Kind::kDelete, Kind::kDownload,
                 Kind::kProbe, Kind::kBlockDownload, Kind::kSinglePut, Kind::kInit, Kind::kPart,
                 Kind::kFinish}) {
    EXPECT_TRUE(kinds.count(k)) << emu::KindName(k) << " never went over TLS";
  }
  EXPECT_TRUE(LockFiles().empty());
}

// A scheme written in capitals still asks for TLS: the listing goes over
// TLS and succeeds, nothing in the clear.
TEST_F(TlsTest, SchemeInCapitalsIsTls) {
  const std::string port = std::to_string(emulator().proxy_port());
  WriteConfig("v", "config.cfg", R"({"proxy_host": "HTTPS://127.0.0.1:)" + port + "\"}");
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  RunResult r = Run({"GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  const auto lists = emulator().requests().OfKind(Kind::kList);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].tls);
  EXPECT_EQ(lists[0].tls_name, emu::Emulator::VaultHost("v"));
}

// The shown URL is the one the tool would fetch: https, the certificate's
// name, the proxy's port. Nothing is sent.
TEST_F(TlsTest, ShowUrlIsHttps) {
  WriteConfig("v");
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a b", "--saveas", "x",
                     "--showurl", "--auth=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]https://v.ostrelemu.local:" + std::to_string(emulator().proxy_port()) +
                         "/a%20b\n");
  // The default port of https when neither proxy_host nor port names one.
  WriteConfig("v", "default-port.cfg",
              R"({"proxy_host": "https://proxy.example.com", "port": null})");
  r = Run({"--config", "default-port.cfg", "DownloadArchive", "--vault", "v", "--archive", "a",
           "--saveas", "x", "--showurl"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out().rfind("[INFO]https://v.example.com:443/a?Signature=", 0), 0u) << r.Describe();
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(fs::exists(Path("x")));
}

// A certificate the tool cannot trust ends the command at once (no retry,
// whatever the command's attempt limit): exit 1, an error naming the host
// and the reason, and not one request reached the service.
TEST_F(TlsTest, UntrustedCertificateStopsBeforeAnythingIsSent) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  const std::string f = MakeRandomFile("data/f.bin", (5 << 20) + 3);
  ASSERT_TRUE(emulator().StoreArchive("v", "stored", f).ok());
  struct Case {
    const char* name;
    std::string extra_json;
    std::string host;    // the name the error must carry
    std::string reason;  // and the reason
    bool api_too;        // the management API's certificate fails as well
  };
  const std::vector<Case> cases = {
      {"another CA", R"({"ca_file": ")" + TlsFile("other-ca.pem") + R"("})",
       "v.ostrelemu.local", "unable to get local issuer certificate", true},
      {"the system's store", R"({"ca_file": null})", "v.ostrelemu.local",
       "unable to get local issuer certificate", true},
      {"another name", R"({"indicated_host": "v.example.test"})", "v.example.test",
       "v.example.test", false},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"PutArchive", "--vault", "v", "--file", f, "--archive", "new"},
      {"MputArchive", "--vault", "v", "--file", f, "--archive", "new"},
      {"Sync", "--vault", "v", "--dir", "data"},
      {"MDownloadArchive", "--vault", "v", "--archive", "stored", "--saveas", "got"},
      {"DownloadArchive", "--vault", "v", "--archive", "stored", "--saveas", "got"},
      {"GetArchiveList", "--vault", "v"},
      {"DescribeVault"},
  };
  RunOptions slow_retries;
  slow_retries.env = {"OSTREL_RETRY_BASE_MS=500"};
  for (const Case& c : cases) {
    WriteConfig("v", "config.cfg", c.extra_json);
    for (const auto& args : commands) {
      const bool api = args.front() == "DescribeVault";
      if (api && !c.api_too) continue;
      SCOPED_TRACE(std::string(c.name) + ": " + args.front());
      emulator().requests().Clear();
      // The tool's own wait between attempts: a retried failure would show.
      RunResult r = Run(args, slow_retries);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_TRUE(Has(r, "the TLS certificate of " + (api ? "127.0.0.1" : c.host) + " does not verify"))
          << r.Describe();
      EXPECT_TRUE(Has(r, c.reason)) << r.Describe();
      // No retry, no wait: the one warning is Sync's, that it goes on
      // without the vault's listing.
      int64_t warnings = 0;
      for (const std::string& line : r.OutLines()) {
        if (line.find("[WARN]") != std::string::npos &&
            line.find("[WARN]cannot list the archives of v under ") == std::string::npos) {
          ++warnings;
        }
      }
      EXPECT_EQ(warnings, 0) << r.Describe();
      EXPECT_TRUE(emulator().requests().All().empty());
      EXPECT_FALSE(fs::exists(Path("got")));
      EXPECT_TRUE(LockFiles().empty());
    }
  }
  EXPECT_EQ(emulator().ArchiveNames("v"), std::vector<std::string>{"stored"});
  EXPECT_TRUE(emulator().OpenUploads().empty());
}

// An emulator given a key that does not belong to its certificate does not
// start, and says which files it could not use.
TEST_F(TlsTest, EmulatorRefusesAMismatchedKey) {
  TestCA ca("spare CA");
  ASSERT_TRUE(ca.Issue({"*.ostrelemu.local"}, {}, Path("spare.pem"), Path("spare.key")).ok());
  emu::Options o;
  o.data_dir = root() + "/emu-mismatch";
  o.tls_cert = TlsFile("server.pem");
  o.tls_key = Path("spare.key");
  emu::Emulator mismatched(o);
  Status st = mismatched.Start();
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "cannot load the TLS certificate " + o.tls_cert + " with the key " +
                              o.tls_key + " (unreadable, not PEM, or not a matching pair)");
}

TEST_F(TlsTest, UnusableCaFileIsNamed) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  const std::string missing = Path("no/such/ca.pem");
  const std::string not_pem = WriteFile("not-pem.txt", "not a certificate\n");
  for (const std::string& ca : {missing, not_pem}) {
    SCOPED_TRACE(ca);
    WriteConfig("v", "config.cfg", R"({"ca_file": ")" + ca + R"("})");
    RunResult r = Run({"GetArchiveList", "--vault", "v"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, "cannot use the trusted certificates of ca_file \"" + ca + "\"")) << r.Describe();
    EXPECT_TRUE(emulator().requests().All().empty());
  }
}

// A proxy reached over TLS that redirects to plain HTTP is not followed:
// the request fails and the plain server never hears of it.
TEST_F(TlsTest, NoRedirectToPlainHttp) {
  std::atomic<int> plain_hits{0};
  httplib::Server plain;
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++plain_hits;
    res.set_content("archive bytes", "application/octet-stream");
  });
  const int plain_port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(plain_port, 0);
  std::thread plain_thread([&] { plain.listen_after_bind(); });

  httplib::SSLServer redirecting(TlsFile("server.pem").c_str(), TlsFile("server.key").c_str());
  ASSERT_TRUE(redirecting.is_valid());
  redirecting.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + req.path, 302);
  });
  const int tls_port = redirecting.bind_to_any_port("127.0.0.1");
  ASSERT_GT(tls_port, 0);
  std::thread tls_thread([&] { redirecting.listen_after_bind(); });

  WriteConfig("v", "config.cfg",
              R"({"proxy_host": "https://127.0.0.1:)" + std::to_string(tls_port) +
                  R"(", "port": )" + std::to_string(tls_port) + "}");
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "got"});
  redirecting.stop();
  plain.stop();
  tls_thread.join();
  plain_thread.join();

  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "[ERROR]DownloadArchive: ")) << r.Describe();
  EXPECT_EQ(plain_hits.load(), 0);
  EXPECT_FALSE(fs::exists(Path("got")));
}

}  // namespace
}  // namespace ostrel::e2e
