// CreateVault, DeleteVault and DescribeVault end to end: the built binary
// against the emulator's management API.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;

// The management signature, computed here on its own: SHA-1 hex of the
// parameters run together in byte order of their names, then the key.
std::string ApiSignature(const std::string& text) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  std::string hex;
  char b[3];
  for (unsigned char c : md) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

class VaultTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    WriteConfig("v");
  }
  std::vector<emu::RequestRecord> VaultRequests() {
    return emulator().requests().OfKind(Kind::kVaultAction);
  }
  // Makes the next management request answer `status` with `body`.
  void FailNext(int status, const std::string& body) {
    Fault f;
    f.kind = Kind::kVaultAction;
    f.status = status;
    f.body = body;
    emulator().faults().Add(f);
  }
};

TEST_F(VaultTest, CreateVaultSendsSortedSignedQueryAndReportsTheVault) {
  RunResult r = Run({"CreateVault", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::smatch m;
  const std::string out = r.Out();
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex("\\[INFO\\]CreateVault Success, vault info:\nVaultName: v\nVaultId: (\\S+)\n")))
      << out;

  auto reqs = VaultRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sig = ApiSignature(std::string("ActionCreateVaultPublicKey") +
                                       emu::kDefaultPublicKey + "TypeVaultNamev" +
                                       emu::kDefaultPrivateKey);
  // Action, PublicKey, Signature, Type (sent empty), VaultName: byte order.
  EXPECT_EQ(reqs[0].target, std::string("/?Action=CreateVault&PublicKey=") +
                                emu::kDefaultPublicKey + "&Signature=" + sig + "&Type=&VaultName=v");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Ostrel Manager:0.0.5");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST_F(VaultTest, TypeAndBlanksAreFormEncodedButSignedAsGiven) {
  RunResult r = Run({"CreateVault", "--vault", "v", "--type", "cold tier"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = VaultRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string sig = ApiSignature(std::string("ActionCreateVaultPublicKey") +
                                       emu::kDefaultPublicKey + "Typecold tierVaultNamev" +
                                       emu::kDefaultPrivateKey);
  EXPECT_NE(reqs[0].target.find("&Signature=" + sig + "&Type=cold+tier&VaultName=v"),
            std::string::npos)
      << reqs[0].target;
}

TEST_F(VaultTest, FlagChecksAndStrayArgumentsSendNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string out;  // exact standard output, log prefixes stripped
  } cases[] = {
      {{"CreateVault"}, "[ERROR]CreateVault: must indicate vault name\n"},
      {{"CreateVault", "--type", "x"}, "[ERROR]CreateVault: must indicate vault name\n"},
      {{"DeleteVault"}, "[ERROR]DeleteVault:  must specify vault\n"},
      {{"DeleteVault", "--vault", "v", "extra"}, UsageScreen("DeleteVault")},
      {{"CreateVault", "--vault", "v", "extra"}, UsageScreen("CreateVault")},
      {{"DescribeVault", "x"}, UsageScreen("DescribeVault")},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.Out(), c.out) << c.args[0];
  }
  EXPECT_TRUE(VaultRequests().empty());
}

TEST_F(VaultTest, DeleteVault) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  RunResult r = Run({"DeleteVault", "--vault", "v", "--project_id", "p1"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]DeleteVault: delete vault [v] success\n");
  auto reqs = VaultRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Query("ProjectId"), "p1");
  EXPECT_EQ(reqs[0].Query("Action"), "DeleteVault");

  // Gone now: the service's 404 and message, and the run fails.
  r = Run({"DeleteVault", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(), "[ERROR]DeleteVault:  status 404: vault not found: v\n");
  EXPECT_FALSE(VaultRequests().back().target.find("ProjectId") != std::string::npos);
}

TEST_F(VaultTest, DescribeVaultListsOrNamesOne) {
  ASSERT_TRUE(emulator().CreateVault("alpha").ok());
  ASSERT_TRUE(emulator().CreateVault("beta").ok());

  RunResult r = Run({"DescribeVault"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // One info line per vault: its text form (no closing brace) and the line
  // break the line adds.
  const std::regex one(
      "\\[INFO\\]\\{\n\tVaultName:  (\\w+)\n\tVaultId:    \\S+\n\tCreated:     \\d+\n"
      "\tModified:    \\d+\n\n");
  const std::string out = r.Out();
  std::vector<std::string> names;
  for (std::sregex_iterator it(out.begin(), out.end(), one), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"})) << out;
  EXPECT_EQ(std::regex_replace(out, one, ""), "");
  auto reqs = VaultRequests();
  EXPECT_EQ(reqs.back().Query("Offset"), "0");
  EXPECT_EQ(reqs.back().Query("Limit"), "20");
  EXPECT_FALSE(reqs.back().target.find("VaultName") != std::string::npos);

  // With --vault: neither Offset nor Limit, whatever else is given.
  r = Run({"DescribeVault", "--vault", "beta", "--offset", "5", "--limit", "7", "--project_id",
           "p"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(std::regex_match(r.Out(), std::regex("\\[INFO\\]\\{\n\tVaultName:  beta\n[\\s\\S]*")))
      << r.Out();
  reqs = VaultRequests();
  EXPECT_EQ(reqs.back().Query("VaultName"), "beta");
  EXPECT_EQ(reqs.back().Query("ProjectId"), "p");
  EXPECT_EQ(reqs.back().target.find("Offset"), std::string::npos);
  EXPECT_EQ(reqs.back().target.find("Limit"), std::string::npos);

  // Paging options go out in decimal.
  r = Run({"DescribeVault", "--offset", "0x1", "--limit", "010"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(VaultRequests().back().Query("Offset"), "1");
  EXPECT_EQ(VaultRequests().back().Query("Limit"), "8");
}

TEST_F(VaultTest, DescribeVaultWithNoVaultsLogsNothing) {
  RunResult r = Run({"DescribeVault"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
}

TEST_F(VaultTest, ServiceFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string body;
    std::string out;  // a line starting "~" is matched as a prefix
  } cases[] = {
      {{"CreateVault", "--vault", "v"}, 200, R"({"RetCode":170,"Message":"quota exceeded"})",
       "[ERROR]CreateVault:  quota exceeded\n"},
      // A status outside 2xx: the status and the reply's message.
      {{"DeleteVault", "--vault", "v"}, 403, R"({"retcode":9,"message":"not yours"})",
       "[ERROR]DeleteVault:  status 403: not yours\n"},
      // The message and the numeric code are the last two operands.
      {{"DescribeVault"}, 200, R"({"RetCode":170,"Message":"try later"})",
       "[ERROR]DescribeVault:  try later 170\n"},
      // A gateway's HTML page: the status and the page's start.
      {{"DescribeVault"}, 502, "<html>bad gateway</html>",
       "[ERROR]DescribeVault:  status 502: <html>bad gateway</html>\n"},
      // A 2xx page that is not JSON is a decoding failure.
      {{"DescribeVault"}, 200, "<html>bad gateway</html>", "~[ERROR]DescribeVault:  "},
      {{"CreateVault", "--vault", "v"}, 200, "", "~[ERROR]CreateVault:  "},
  };
  for (const Case& c : cases) {
    FailNext(c.status, c.body);
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    if (c.out[0] == '~') {
      const std::string out = r.Out();
      EXPECT_EQ(out.rfind(c.out.substr(1), 0), 0u) << out;
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(r.Out(), c.out);
    }
  }
}

TEST_F(VaultTest, UnreachableApiFailsWithTheTransportError) {
  WriteConfig("v", "config.cfg", R"({"api_host": "127.0.0.1:1"})");
  RunResult r = Run({"DescribeVault"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out().rfind("[ERROR]DescribeVault:  GET \"http://127.0.0.1:1/\": ", 0), 0u) << r.Out();

  // A management address that does not parse: the URL cannot be built.
  WriteConfig("v", "config.cfg", R"({"api_host": "127.0.0.1:port"})");
  r = Run({"CreateVault", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out().rfind("[ERROR]CreateVault:  ", 0), 0u) << r.Out();
  EXPECT_EQ(r.OutLines().size(), 1u) << r.Out();
  EXPECT_TRUE(VaultRequests().empty());
}

}  // namespace
}  // namespace ostrel::e2e
