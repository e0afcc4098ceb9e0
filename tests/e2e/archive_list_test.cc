// GetArchiveList end to end: the built binary pages through the emulator's
// listing.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "commands/commands.h"
#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;

// Computes the expected signature independently of the binary: the method, four line breaks and
// the resource, as in "POST\n\n\n\n/v/", under HMAC-SHA1 with the emulator's private key, then
// base64.
std::string ProxySignature(const std::string& method, const std::string& resource) {
  const std::string text = method + "\n\n\n\n" + resource;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string key = emu::kDefaultPrivateKey;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  // A SHA-1 digest of 20 bytes encodes to 28 characters and a closing NUL, so 64 bytes are enough;
  // the returned length leaves the NUL out.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

class ArchiveListTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  // The content includes the name, so archives of different names differ in content. A failed
  // ASSERT leaves only this helper, and the calling test runs on.
  void Store(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      const std::string f = WriteFile("seed.txt", "content of " + n);
      ASSERT_TRUE(emulator().StoreArchive("v", n, f, "text/plain").ok());
    }
  }
  // EXPECT rather than ASSERT, since a function that returns a value cannot use ASSERT; on failure
  // the caller gets a default ArchiveInfo.
  ArchiveInfo Info(const std::string& name) {
    ArchiveInfo a;
    EXPECT_TRUE(emulator().DescribeArchive("v", name, &a).ok());
    return a;
  }
  std::vector<emu::RequestRecord> Lists() { return emulator().requests().OfKind(Kind::kList); }
  // Names printed by a default listing ("\tKey:          <name>" lines).
  static std::vector<std::string> Keys(const RunResult& r) {
    std::vector<std::string> keys;
    for (const std::string& l : r.OutLines()) {
      // The label is 15 characters: a tab, "Key:" and ten spaces. What follows is the name.
      if (l.rfind("\tKey:          ", 0) == 0) keys.push_back(l.substr(15));
    }
    return keys;
  }
  // Counting from 100 keeps the numbers at three digits for n up to 900, so the order built here
  // is also byte order: Names("a", 3) gives a100, a101, a102.
  static std::vector<std::string> Names(const std::string& prefix, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; i++) v.push_back(prefix + std::to_string(100 + i));
    return v;
  }
};

// Pages of at most three archives, whatever Limit asks.
class PagedListTest : public ArchiveListTest {
 protected:
  // Makes a few archives span several pages, so that paging can be tested without thousands of
  // them.
  void ConfigureEmulator(emu::Options* o) override { o->max_list_page = 3; }
};

// The archives are stored out of order, so the expected output also shows that the listing comes
// sorted by name.
TEST_F(ArchiveListTest, DefaultListingOnTheWireAndOnStdout) {
  Store({"b.txt", "a/x y.bin"});
  RunResult r = Run({"GetArchiveList", "--vault", "v"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Each archive's text form (ending in its own line break) and one more.
  EXPECT_EQ(r.Out(), "[INFO]List At Most 20 Files\n\n" + Info("a/x y.bin").String() + "\n" +
                         Info("b.txt").String() + "\nNextMarker: \n");
  auto reqs = Lists();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // Empty parameters are still sent, and the default limit of 20 is spelled out.
  EXPECT_EQ(reqs[0].target, "/?Limit=20&Marker=&Prefix=&list=");
  EXPECT_EQ(reqs[0].body_length, 0);
  EXPECT_EQ(reqs[0].Header("Host"), emu::Emulator::VaultHost("v"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Ostrel Manager:0.0.5");
  // The signed resource is the vault's path alone; the query parameters are not part of the signed
  // text.
  EXPECT_EQ(reqs[0].Header("Authorization"),
            std::string("Varkel ") + emu::kDefaultPublicKey + ":" + ProxySignature("POST", "/v/"));
}

TEST_F(ArchiveListTest, MarkerAndPrefixAreFormEncoded) {
  Store({"p q/1", "p q/2", "z"});
  RunResult r = Run({"GetArchiveList", "--vault", "v", "--prefix", "p q/", "--marker", "p q/1",
                     "--limit", "7", "--project_id", "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // In form encoding a space becomes "+" and a slash "%2F". The project id is accepted but leaves
  // no trace in the request.
  EXPECT_EQ(Lists().at(0).target, "/?Limit=7&Marker=p+q%2F1&Prefix=p+q%2F&list=");
  // The marker is exclusive: "p q/1" itself is not listed again, and "z" falls outside the prefix.
  EXPECT_EQ(Keys(r), std::vector<std::string>{"p q/2"});
  EXPECT_EQ(r.OutLines().front(), "[INFO]List At Most 7 Files");
}

// Zero and negative limits fall back to 20. Of the 25 archives a100 to a124 the first 20 are
// printed, so the marker is the last one shown, a119.
TEST_F(ArchiveListTest, LimitDefaultAndBound) {
  Store(Names("a", 25));
  for (const char* limit : {"0", "-3"}) {
    RunResult r = Run({"GetArchiveList", "--vault", "v", "--limit", limit});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.OutLines().front(), "[INFO]List At Most 20 Files");
    std::vector<std::string> want = Names("a", 20);
    EXPECT_EQ(Keys(r), want);
    EXPECT_EQ(r.OutLines().back(), "NextMarker: a119");
    EXPECT_EQ(Lists().back().Query("Limit"), "20");
  }
  // Taken before the refused run, to show that it adds no request.
  const size_t sent = Lists().size();

  RunResult r = Run({"GetArchiveList", "--vault", "v", "--limit", "10001"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(), "[ERROR]limit must be less than 10000\n");
  EXPECT_EQ(Lists().size(), sent);

  // 10000 is the largest limit accepted. With only 25 archives stored the listing ends there,
  // hence the empty marker.
  r = Run({"GetArchiveList", "--vault", "v", "--limit", "10000"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Lists().back().Query("Limit"), "10000");
  EXPECT_EQ(Keys(r).size(), 25u);
  EXPECT_EQ(r.OutLines().back(), "NextMarker: ");
}

TEST_F(ArchiveListTest, ChecksBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"GetArchiveList"}, "[ERROR]get archive list must indicate vault\n"},
      {{"GetArchiveList", "--vault", "v", "--pattern", "("},
       "[ERROR]invalid regular expression: missing ): (\n"},
      {{"GetArchiveList", "--vault", "v", "--pattern", "a{2,1}"},
       "[ERROR]invalid regular expression: invalid repetition size: {2,1}\n"},
      {{"GetArchiveList", "--vault", "v", "extra"},
       "usage: GetArchiveList [--vault vaultname] [options]\n\n" + CmdGetArchiveList().Long + "\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.Out(), c.out);
  }
  // The log covers all the runs above and every kind of request, so none of the refused command
  // lines reached the emulator.
  EXPECT_TRUE(emulator().requests().All().empty());
}

// With pages of three, the first brings a100 to a102 and leaves 5 - 3 = 2 to ask for; the second
// brings a103 and a104. The count is then used up, so no third request follows although a105 and
// a106 remain.
TEST_F(PagedListTest, LimitReachedOnTheLastArchiveOfAPageStops) {
  Store(Names("a", 7));
  RunResult r = Run({"GetArchiveList", "--vault", "v", "--limit", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = Lists();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/?Limit=5&Marker=&Prefix=&list=");
  // Each page asks only for what is still wanted.
  EXPECT_EQ(reqs[1].target, "/?Limit=2&Marker=a102&Prefix=&list=");
  EXPECT_EQ(Keys(r), Names("a", 5));
  EXPECT_EQ(r.OutLines().front(), "[INFO]List At Most 5 Files");
  // The marker of the page where the count ran out.
  EXPECT_EQ(r.OutLines().back(), "NextMarker: a104");
}

// The limit counts archives kept by the pattern, not archives listed. The anchor binds to the
// first alternative only: "^b|c" means a leading b, or a c anywhere.
TEST_F(PagedListTest, APageThatKeepsNothingMovesOnWithTheSameCount) {
  Store({"a1", "a2", "a3", "b1", "b2", "b3", "c1"});
  RunResult r = Run({"GetArchiveList", "--vault", "v", "--pattern", "^b|c", "--limit", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = Lists();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Query("Limit"), "4");
  EXPECT_EQ(reqs[1].Query("Limit"), "4");  // page 1 kept nothing
  EXPECT_EQ(reqs[1].Query("Marker"), "a3");
  // Page 2 kept b1, b2 and b3, so 4 - 3 = 1 is still wanted.
  EXPECT_EQ(reqs[2].Query("Limit"), "1");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"b1", "b2", "b3", "c1"}));
  EXPECT_EQ(r.OutLines().back(), "NextMarker: ");
}

// The pattern may match any part of a name, here its end; "z.logs" is left out by the "$" alone.
TEST_F(PagedListTest, PatternIsAnUnanchoredSearch) {
  Store({"x/1.log", "x/2.txt", "y/3.log", "z.logs"});
  RunResult r = Run({"GetArchiveList", "--vault", "v", "--pattern", "\\.log$"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"x/1.log", "y/3.log"}));
}

TEST_F(PagedListTest, AFailureOnPageTwoPrintsNothing) {
  Store(Names("a", 5));
  Fault f;
  f.kind = Kind::kList;
  f.status = 500;
  f.body = R"({"RetCode":500,"ErrMsg":"disk on fire"})";
  // Only requests with a marker fail, so the first page succeeds and the second meets the fault.
  f.match = [](const emu::RequestRecord& rec) { return !rec.Query("Marker").empty(); };
  emulator().faults().Add(f);
  RunResult r = Run({"GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  auto reqs = Lists();
  // One request per page: the 500 is not tried again.
  ASSERT_EQ(reqs.size(), 2u);
  // The whole output is compared, so neither the heading nor the archives of the good first page
  // may appear. The session id is that of the request that failed.
  EXPECT_EQ(r.Out(), "[ERROR]get archive list: status 500: disk on fire\n[ERROR]sessionid: " +
                         reqs[1].session_id + "\n");
  // Without this check an empty id on both sides would let the comparison above pass.
  EXPECT_FALSE(reqs[1].session_id.empty());
}

TEST_F(ArchiveListTest, FailureReplies) {
  // The service's own 404 for a vault that does not exist: its JSON reason.
  WriteConfig("nov");
  RunResult r = Run({"GetArchiveList", "--vault", "nov"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(), "[ERROR]get archive list: status 404: vault not found: nov\n[ERROR]sessionid: " +
                         Lists().back().session_id + "\n");

  // A body that is not JSON.
  WriteConfig("v");
  Fault f;
  f.kind = Kind::kList;
  f.status = 200;
  f.body = "<html>gateway</html>";
  emulator().faults().Add(f);
  r = Run({"GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // A reply that does not decode gives a single line, without the session id line of the 404 case.
  EXPECT_EQ(r.OutLines().size(), 1u) << r.Out();
  // Only the start is compared; the rest is the decoder's own wording.
  EXPECT_EQ(r.Out().rfind("[ERROR]decode return message error: ", 0), 0u) << r.Out();

  // RetCode not 0 in a 200 reply is a failure too.
  f.body = R"({"RetCode":77,"ErrMsg":"slow down"})";
  emulator().faults().Add(f);
  r = Run({"GetArchiveList", "--vault", "v"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The message carries no "status" part here, unlike the 404 above, because the HTTP status was
  // 200.
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]get archive list: slow down");
}

// Only the first occurrence of a placeholder is replaced, so a second {key} is printed as it
// stands. A template with no placeholder is printed unchanged for each archive.
TEST_F(ArchiveListTest, Templates) {
  Store({"a/b.txt"});
  const ArchiveInfo a = Info("a/b.txt");
  const std::string size = std::to_string(a.Size);
  struct Case {
    std::string format, line;
  } cases[] = {
      {"{key} {fsize} {key}", "a/b.txt " + size + " {key}"},
      {"{fsize}:{vault}", size + ":v"},
      {"{mimetype}|{hash}|{createtime}|{modifytime}",
       "text/plain|" + a.Hash + "|" + std::to_string(a.CreateTime) + "|" +
           std::to_string(a.ModifyTime)},
      {"no marker here", "no marker here"},
      // The user's own "%%" is one "%".
      {"100%% {key}", "100% a/b.txt"},
  };
  for (const Case& c : cases) {
    RunResult r = Run({"GetArchiveList", "--vault", "v", "--format", c.format});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.Out(), "[INFO]List At Most 20 Files\n\n" + c.line + "\nNextMarker: \n")
        << c.format;
  }

  // The user's own directives are read by our formatter, never by printf; one
  // that would print an error form for every archive refuses the template
  // before anything is sent.
  const size_t sent = Lists().size();
  // In the first template %d is given a string, a type it cannot print; in the second {key} uses
  // up the only value and %s finds none. The error text quotes the template as the user typed it.
  struct Refused {
    std::string format, out;
  } refused[] = {
      {"%d {key}", "[ERROR]invalid format \"%d {key}\": %!d(string=)\n"},
      {"{key} %s%n", "[ERROR]invalid format \"{key} %s%n\": %!s(MISSING)\n"},
  };
  for (const Refused& c : refused) {
    RunResult r = Run({"GetArchiveList", "--vault", "v", "--format", c.format});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.Out(), c.out);
  }
  EXPECT_EQ(Lists().size(), sent);
}

}  // namespace
}  // namespace ostrel::e2e
