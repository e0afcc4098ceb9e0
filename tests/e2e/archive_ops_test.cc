// ActivateArchive and DeleteArchive end to end: the built binary against the
// emulator's data proxy.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;

// The proxy signature, computed here on its own: HMAC-SHA1 in Base64 of
// method, four line breaks (no MD5, type or date) and the resource.
std::string ProxySignature(const std::string& method, const std::string& resource) {
  // For ActivateArchive on archive a in vault v the signed text is "POST\n\n\n\n/v/a". The
  // resource names the vault, which the request target leaves out, and the ?activate= query is not
  // signed.
  const std::string text = method + "\n\n\n\n" + resource;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The private half of the pair whose public half, kDefaultPublicKey, the tests expect in clear
  // before the colon of the Authorization header.
  const std::string key = emu::kDefaultPrivateKey;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  // SHA1 gives 20 bytes, so the Base64 text is 28 characters and a closing NUL: 29 of the 64
  // bytes. A longer digest would need this size checked again.
  unsigned char b64[64];
  // The returned count leaves out the NUL, so the string built from it holds the Base64 characters
  // alone.
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Archives are seeded and the log is read through the emulator object, while the command under
// test goes through the built binary. A test can therefore check both what the tool printed and
// what the service received.
class ArchiveOpsTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  // Each call rewrites the same seed.txt, with content that differs by archive name. A failed
  // ASSERT here returns from this helper only; the calling test is marked failed but runs on.
  void Store(const std::string& archive) {
    const std::string f = WriteFile("seed.txt", "content of " + archive);
    ASSERT_TRUE(emulator().StoreArchive("v", archive, f).ok());
  }
  // Selecting by kind keeps other requests out of the counts and out of back(), which the tests
  // use to reach the latest request of a command.
  std::vector<emu::RequestRecord> Requests(Kind k) { return emulator().requests().OfKind(k); }
  void FailNext(Kind k, int status, const std::string& body) {
    Fault f;
    f.kind = k;
    f.status = status;
    f.body = body;
    emulator().faults().Add(f);
  }
};

TEST_F(ArchiveOpsTest, ActivateOnTheWire) {
  Store("a");
  RunResult r = Run({"ActivateArchive", "--vault", "v", "--archive", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Three operands joined by blanks.
  EXPECT_EQ(r.Out(), "[INFO]activate archive [ a ] success\n");
  auto reqs = Requests(Kind::kActivate);
  // An ASSERT, because the lines below index reqs[0]. It also proves that the command sends a
  // single activate request, with no retry.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The vault is absent from the target because it travels in the Host header, checked next; only
  // the signature joins the two as /v/a.
  EXPECT_EQ(reqs[0].target, "/a?activate=");
  EXPECT_EQ(reqs[0].Header("Host"), emu::Emulator::VaultHost("v"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Ostrel Manager:0.0.5");
  EXPECT_EQ(reqs[0].Header("Authorization"),
            std::string("Varkel ") + emu::kDefaultPublicKey + ":" + ProxySignature("POST", "/v/a"));
  EXPECT_EQ(reqs[0].body_length, 0);
}

TEST_F(ArchiveOpsTest, DeleteOnTheWire) {
  Store("a");
  // A second archive shows that the deletion takes the named one and no more: the final listing
  // must still hold b.
  Store("b");
  RunResult r = Run({"DeleteArchive", "--vault", "v", "--archive", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]delete archive [ a ] success\n");
  auto reqs = Requests(Kind::kDelete);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].target, "/a");
  EXPECT_EQ(reqs[0].status, 204);
  EXPECT_EQ(reqs[0].Header("Authorization"),
            std::string("Varkel ") + emu::kDefaultPublicKey + ":" +
                ProxySignature("DELETE", "/v/a"));
  EXPECT_EQ(emulator().ArchiveNames("v"), std::vector<std::string>{"b"});
}

// Names travel path-encoded in the URL and unencoded in the signed resource;
// the emulator checks the signature against the name it decoded.
TEST_F(ArchiveOpsTest, NamesWithBlankQuestionMarkAndLeadingSlash) {
  // `name` is what the command line and the signature carry, `path` what the URL must show.
  // "/lead/x" becomes "//lead/x" because the separating slash is added and not merged with the
  // name's own. In the last name only the percent sign and the blanks are encoded.
  struct Case {
    std::string name, path;
  } cases[] = {
      {"a b", "/a%20b"},
      {"what?.txt", "/what%3F.txt"},
      {"/lead/x", "//lead/x"},
      {"50% & more;=@+,$:~", "/50%25%20&%20more;=@+,$:~"},
  };
  // Each round stores, activates and deletes its own archive, so the vault must be empty after the
  // loop. A deletion that reached a wrongly decoded name would leave something behind.
  for (const Case& c : cases) {
    Store(c.name);
    RunResult r = Run({"ActivateArchive", "--vault", "v", "--archive", c.name});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    // The log grows over the rounds, hence back(). A question mark in the name has to arrive as
    // %3F, or it would start the query early: "what?.txt" gives "/what%3F.txt?activate=".
    EXPECT_EQ(Requests(Kind::kActivate).back().target, c.path + "?activate=");
    EXPECT_EQ(Requests(Kind::kActivate).back().archive, c.name);
    EXPECT_EQ(Requests(Kind::kActivate).back().Header("Authorization"),
              std::string("Varkel ") + emu::kDefaultPublicKey + ":" +
                  ProxySignature("POST", "/v/" + c.name));

    r = Run({"DeleteArchive", "--vault", "v", "--archive", c.name});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.Out(), "[INFO]delete archive [ " + c.name + " ] success\n");
    EXPECT_EQ(Requests(Kind::kDelete).back().target, c.path);
  }
  EXPECT_TRUE(emulator().ArchiveNames("v").empty());
}

TEST_F(ArchiveOpsTest, MissingFlagsSendNothing) {
  // Covers neither flag, each flag alone, and a vault flag given with no value, which counts as
  // missing.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"ActivateArchive"}, "[ERROR]activate archive must indicate both vault and archive\n"},
      {{"ActivateArchive", "--vault", "v"},
       "[ERROR]activate archive must indicate both vault and archive\n"},
      {{"ActivateArchive", "--archive", "a"},
       "[ERROR]activate archive must indicate both vault and archive\n"},
      {{"DeleteArchive", "--vault", "v"},
       "[ERROR]delete archive must indicate both vault and archive\n"},
      {{"DeleteArchive", "--archive", "a", "--vault="},
       "[ERROR]delete archive must indicate both vault and archive\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.Out(), c.out);
  }
  // Checked once after the loop, over requests of every kind, so a stray request from any of the
  // cases would fail the test.
  EXPECT_TRUE(emulator().requests().All().empty());
}

// A surplus word after the flags neither fails the command nor changes its output.
TEST_F(ArchiveOpsTest, PositionalArgumentsAreIgnored) {
  Store("a");
  RunResult r = Run({"ActivateArchive", "--vault", "v", "--archive", "a", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]activate archive [ a ] success\n");
}

TEST_F(ArchiveOpsTest, FailureReplies) {
  // The injected faults are aimed at this existing archive, so those failures come from the reply
  // and not from a missing name. "nope" is never stored, which brings out the emulator's own 404.
  Store("a");
  struct Case {
    const char* command;
    // Used twice: to aim the fault at the command's request, and to find that request in the log
    // afterwards.
    Kind kind;
    int status;         // 0: no fault, the emulator's own answer
    std::string body;   // of the injected reply
    std::string archive;
    std::vector<std::string> lines;  // "<sid>": the reply's X-SessionId; "~": prefix
  } cases[] = {
      // The service's own 404 with its JSON reason: the status and the
      // reply's message.
      {"ActivateArchive", Kind::kActivate, 0, "", "nope",
       {"[ERROR]Activate archive [ nope ] fail",
        "[ERROR]activate error reason:  status 404: archive not found: nope",
        "[ERROR]sessionid:  <sid>"}},
      {"DeleteArchive", Kind::kDelete, 0, "", "nope",
       {"[ERROR]delete archive [ nope ] fail",
        "[ERROR]delete error reason:  status 404: archive not found: nope",
        "[ERROR]sessionid: <sid>"}},
      // A body that is not JSON: its start stands for the message.
      {"ActivateArchive", Kind::kActivate, 500, "<html>oops</html>", "a",
       {"[ERROR]Activate archive [ a ] fail",
        "[ERROR]activate error reason:  status 500: <html>oops</html>", "[ERROR]sessionid:  <sid>"}},
      {"DeleteArchive", Kind::kDelete, 502, "", "a",
       {"[ERROR]delete archive [ a ] fail", "[ERROR]delete error reason:  status 502: injected fault",
        "[ERROR]sessionid: <sid>"}},
      // A failure status whose reply says RetCode 0 and no message.
      {"ActivateArchive", Kind::kActivate, 503, R"({"RetCode":0})", "a",
       {"[ERROR]Activate archive [ a ] fail",
        R"([ERROR]activate error reason:  status 503: {"RetCode":0})", "[ERROR]sessionid:  <sid>"}},
      // Only 204 means deleted.
      {"DeleteArchive", Kind::kDelete, 200, R"({"RetCode":0,"ErrMsg":""})", "a",
       {"[ERROR]delete archive [ a ] fail",
        R"([ERROR]delete error reason:  status 200: {"RetCode":0,"ErrMsg":""})",
        "[ERROR]sessionid: <sid>"}},
  };
  // The expected texts differ by command and are compared exactly: ActivateArchive prints a
  // capital A in its first line and two blanks after "sessionid:", DeleteArchive a small d and one
  // blank.
  for (const Case& c : cases) {
    if (c.status != 0) {
      Fault f;
      f.kind = c.kind;
      f.status = c.status;
      f.body = c.body;
      emulator().faults().Add(f);
    }
    RunResult r = Run({c.command, "--vault", "v", "--archive", c.archive});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    // The id is known only once the request has been answered, so it is read from the log after
    // the run and put into the expected line.
    const std::string sid = Requests(c.kind).back().session_id;
    // With an empty id the comparison below would also accept a tool that printed none.
    EXPECT_FALSE(sid.empty());
    std::vector<std::string> got = r.OutLines();
    // Must stop the test on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(got.size(), c.lines.size()) << r.Describe();
    for (size_t i = 0; i < got.size(); i++) {
      std::string want = c.lines[i];
      if (want[0] == '~') {
        EXPECT_EQ(got[i].rfind(want.substr(1), 0), 0u) << got[i];
        continue;
      }
      // 5 is the length of the "<sid>" marker; lines without the marker are compared as they
      // stand.
      if (size_t p = want.find("<sid>"); p != std::string::npos) want.replace(p, 5, sid);
      EXPECT_EQ(got[i], want);
    }
  }
  // Nothing was deleted by the failed deletions.
  EXPECT_EQ(emulator().ArchiveNames("v"), std::vector<std::string>{"a"});
}

// The status alone decides here. DeleteArchive differs: FailureReplies expects it to treat a 200
// as a failure.
TEST_F(ArchiveOpsTest, ActivateSucceedsOn200WhateverTheBody) {
  Store("a");
  Fault f;
  f.kind = Kind::kActivate;
  f.status = 200;
  f.body = "not json at all";
  emulator().faults().Add(f);
  RunResult r = Run({"ActivateArchive", "--vault", "v", "--archive", "a"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]activate archive [ a ] success\n");
}

TEST_F(ArchiveOpsTest, ProxyConfigurationErrors) {
  // An address as proxy_host needs indicated_host.
  WriteConfig("v", "config.cfg", R"({"indicated_host": ""})");
  RunResult r = Run({"DeleteArchive", "--vault", "v", "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(), "[ERROR]host is IP,then should use indicated_host\n");

  // Nobody listening: the transport error alone for DeleteArchive, after its
  // context text for ActivateArchive.
  WriteConfig("v", "config.cfg", R"({"proxy_host": "127.0.0.1:1"})");
  r = Run({"DeleteArchive", "--vault", "v", "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Only the start is compared, because the rest is the transport error's own wording. The quoted
  // URL has no vault in it, and for ActivateArchive below no ?activate= query either.
  EXPECT_EQ(r.Out().rfind("[ERROR]DELETE \"http://127.0.0.1:1/a\": ", 0), 0u) << r.Out();
  r = Run({"ActivateArchive", "--vault", "v", "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out().rfind("[ERROR]ActivateArchive:  POST \"http://127.0.0.1:1/a\": ", 0), 0u)
      << r.Out();
  // Holds for all three runs: the first stops at its configuration, the other two address a port
  // where the emulator does not listen.
  EXPECT_TRUE(emulator().requests().All().empty());
}

}  // namespace
}  // namespace ostrel::e2e
