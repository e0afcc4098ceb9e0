// DownloadArchive end to end: the built binary fetches archives from the
// emulator with a signed URL; stalls are tested in-process with a short
// inactivity limit.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "commands/download.h"
#include "config/config.h"
#include "e2e/harness.h"
#include "local/etag.h"
#include "log/logext.h"
#include "string_writer.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;

// The signature of a GET on "/v/<archive>", computed here on its own, and
// form-escaped as it stands in a query.
std::string EscapedSignature(const std::string& resource) {
  // The signed text is the verb, three empty lines and the resource. The expiry time has no place
  // in it, so the tests can expect one signature with and without --expires.
  const std::string text = "GET\n\n\n\n" + resource;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string key = emu::kDefaultPrivateKey;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  // HMAC-SHA1 gives 20 bytes, which Base64 turns into 28 characters plus the NUL that
  // EVP_EncodeBlock appends, 29 in all. A longer digest needs this size checked again: 64 bytes
  // would take 89. The returned n leaves out the NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  std::string out;
  for (int i = 0; i < n; i++) {
    char c = static_cast<char>(b64[i]);
    // Of the Base64 alphabet these three characters have a meaning of their own in a query; a bare
    // "+" would be read as a blank. As 20 bytes are not a multiple of three, the signature ends in
    // one "=", so the escaped form ends in "%3D".
    if (c == '+') {
      out += "%2B";
    } else if (c == '/') {
      out += "%2F";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

// Whole seconds, rounded down, so a test brackets a run with two calls instead of expecting one
// exact value.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Common ground for the download tests: Seed puts an archive into vault "v" and keeps the original
// for comparison, FailNext prepares a bad reply, and Downloads shows what reached the emulator.
class DownloadTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
  // Stores `size` random bytes as `archive`; returns the local original.
  std::string Seed(const std::string& archive, int64_t size, uint64_t seed = 7) {
    // The local path depends on the seed alone: two calls with the default seed both write orig/7.
    // Compare against an original before seeding another archive of a different size.
    const std::string f = MakeRandomFile("orig/" + std::to_string(seed), size, seed);
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
    EXPECT_TRUE(emulator().StoreArchive("v", archive, f).ok());
    return f;
  }
  // The log is not cleared between the runs of one test, so back() is the latest download and
  // size() counts those of all runs so far.
  std::vector<emu::RequestRecord> Downloads() {
    return emulator().requests().OfKind(Kind::kDownload);
  }
  static bool Exists(const std::string& path) {
    // Any failure of stat counts as absent, and since stat follows links, so does a dangling link.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  // Call this right before the run it is meant for. One added fault strikes one download, which
  // DamageInTransitIsFetchedAgain also relies on: its second fetch has to arrive whole.
  void FailNext(int status, const std::string& body) {
    Fault f;
    f.kind = Kind::kDownload;
    f.status = status;
    f.body = body;
    emulator().faults().Add(f);
  }
};

TEST_F(DownloadTest, ByteExactForSmallAndLargeArchives) {
  // Nothing, a single byte, and 6291459 bytes, which is more than one BLKSIZE block. The seeds 1,
  // 2 and 6291460 differ, so each round replaces "arch" with new content.
  for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{6} * 1024 * 1024 + 3}) {
    const std::string orig = Seed("arch", size, static_cast<uint64_t>(size) + 1);
    RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "arch", "--saveas",
                       "out.bin", "--progressbar=false"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(r.Out(), "[INFO]Download [v:arch] success, save as [out.bin]\n");
    EXPECT_EQ(FileSha256(Path("out.bin")), FileSha256(orig)) << size;
    // Without the file gone, the next round could pass on what this one left behind. The call also
    // fails if nothing was saved under that name.
    ASSERT_EQ(::unlink(Path("out.bin").c_str()), 0);
  }
}

TEST_F(DownloadTest, SignedUrlOnTheWireAndFileMode) {
  Seed("a", 100);
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--progressbar=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  auto reqs = Downloads();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The vault is part of the signed resource "/v/a" but not of the request path "/a"; on the wire
  // it travels in the Host header. The comparison is exact, so it also fixes the order of the
  // query's fields.
  EXPECT_EQ(reqs[0].target, "/a?Signature=" + EscapedSignature("/v/a") +
                                "&VarkelPublicKey=" + emu::kDefaultPublicKey);
  EXPECT_EQ(reqs[0].Header("Host"), emu::Emulator::VaultHost("v"));
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Ostrel Manager:0.0.5");
  // The signature in the URL is the whole authorization; the header must not appear beside it.
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));

  // The umask can be read only by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the mode expected below is 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st;
  ASSERT_EQ(::stat(Path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, NamesWithBlankQuestionMarkAndLeadingSlash) {
  // The path is escaped, the signed resource is not. A blank becomes %20, "?" becomes %3F so that
  // it does not start the query, and a leading slash is kept: "/top/f" is requested as "//top/f"
  // and signed as "/v//top/f".
  struct Case {
    std::string name, path;
  } cases[] = {{"a b", "/a%20b"}, {"why?", "/why%3F"}, {"/top/f", "//top/f"}};
  for (const Case& c : cases) {
    const std::string orig = Seed(c.name, 10);
    RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", c.name, "--saveas", "out",
                       "--progressbar=false"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Downloads().back().target,
              c.path + "?Signature=" + EscapedSignature("/v/" + c.name) +
                  "&VarkelPublicKey=" + emu::kDefaultPublicKey);
    EXPECT_EQ(FileSha256(Path("out")), FileSha256(orig));
  }
}

TEST_F(DownloadTest, ALongerLocalFileEndsWithExactlyTheArchive) {
  const std::string orig = Seed("a", 1000);
  // The target starts out as 5 MiB of other data. If the download wrote over it without cutting it
  // off, the bytes after the first 1000 would remain and the hashes would differ.
  MakeRandomFile("out", 5 * 1024 * 1024, 99);
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--progressbar=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("out")), FileSha256(orig));

  // An empty archive empties it.
  Seed("empty", 0);
  // --progressbar=false is left out here on purpose of the last check: the output must lack a bar
  // even though it was not switched off.
  r = Run({"DownloadArchive", "--vault", "v", "--archive", "empty", "--saveas", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(ReadFile(Path("out")), "");
  // No byte moved, so no bar was drawn.
  EXPECT_EQ(r.Out(), "[INFO]Download [v:empty] success, save as [out]\n");
}

TEST_F(DownloadTest, ProgressBarWithoutATerminal) {
  Seed("a", 3 * 1024 * 1024);
  // The check below reads r.out, the raw output with date and time before [INFO], where the other
  // tests use Out(), which comes without them. How many frames precede the last one is left open,
  // and none at all is accepted.
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Frames of ">" and the percentage, no carriage returns and no bar; the
  // last one at 100 %, followed directly by the success line.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("(>\\[\\d+\\.0%\\])*>\\[100\\.0%\\]\\d{4}/\\d\\d/\\d\\d "
                        "\\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\[INFO\\]Download \\[v:a\\] success, "
                        "save as \\[out\\]\n")))
      << r.out;
}

TEST_F(DownloadTest, ShowUrl) {
  // The vault name takes the place of the first label of proxy_host: "proxy.example.com" with
  // vault "v" gives "v.example.com". The port is printed even when it is 80, as the last run of
  // this test shows.
  WriteConfig("v", "config.cfg", R"({"proxy_host": "proxy.example.com", "port": 8080})");
  const std::string q = "Signature=" + EscapedSignature("/v/a b") +
                        "&VarkelPublicKey=" + emu::kDefaultPublicKey;

  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a b", "--saveas", "out",
                     "--showurl"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]http://v.example.com:8080/a%20b?" + q + "\n");

  // The tool reads the clock somewhere between the two calls to Now, so its expiry lies between
  // before + 3600 and after + 3600. With 1000 and 1001 as the two readings, 4600 to 4602 passes,
  // one second of slack included.
  const int64_t before = Now();
  r = Run({"DownloadArchive", "--vault", "v", "--archive", "a b", "--saveas", "out", "--showurl",
           "--expires", "3600"});
  const int64_t after = Now();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::smatch m;
  // The matches in m point into the searched string, so it needs a name that outlives the
  // regex_match call; a temporary from r.Out() would not do.
  const std::string out = r.Out();
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex("\\[INFO\\]http://v\\.example\\.com:8080/a%20b\\?Expires=(\\d+)&(.*)\n")))
      << out;
  // The signature does not cover the expiry: the same as without it.
  EXPECT_EQ(m[2].str(), q);
  const int64_t expires = std::stoll(m[1].str());
  EXPECT_GE(expires, before + 3600);
  EXPECT_LE(expires, after + 3600 + 1);

  // With --auth=false the whole query goes, the expiry included, although --expires is given.
  r = Run({"DownloadArchive", "--vault", "v", "--archive", "a b", "--saveas", "out", "--showurl",
           "--auth=false", "--expires", "60"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]http://v.example.com:8080/a%20b\n");

  // A proxy_host without a dot: the vault name alone.
  WriteConfig("v", "config.cfg", R"({"proxy_host": "localhost", "port": 80})");
  r = Run({"DownloadArchive", "--vault", "v", "--archive", "a b", "--saveas", "out", "--showurl"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]http://v:80/a%20b?" + q + "\n");

  // This covers all the runs above: --showurl prints the address and neither contacts the service
  // nor creates the file named by --saveas.
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(DownloadTest, ExpiresTravelsUnsignedAndIsAccepted) {
  const std::string orig = Seed("a", 10);
  const int64_t before = Now();
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--expires", "3600", "--progressbar=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // A copy, not a reference: the vector that Downloads returns is gone at the end of this
  // statement.
  const auto rec = Downloads().back();
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The other tests use the same idiom for lines whose tail is not fixed.
  EXPECT_EQ(rec.target.rfind("/a?Expires=", 0), 0u) << rec.target;
  EXPECT_GE(std::stoll(rec.Query("Expires")), before + 3600);
  EXPECT_NE(rec.target.find("&Signature=" + EscapedSignature("/v/a") + "&VarkelPublicKey="),
            std::string::npos)
      << rec.target;
  EXPECT_EQ(FileSha256(Path("out")), FileSha256(orig));
}

TEST_F(DownloadTest, FlagChecksSendNothing) {
  const std::string missing =
      "[ERROR]download archive must indicate vault, archive and local save name at the same "
      "time\n";
  // --showurl does not excuse a missing --saveas, although nothing would be saved. An expiry of -1
  // is refused with a message of its own.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"DownloadArchive", "--vault", "v", "--archive", "a"}, missing},
      {{"DownloadArchive", "--vault", "v", "--saveas", "out"}, missing},
      {{"DownloadArchive", "--archive", "a", "--saveas", "out"}, missing},
      {{"DownloadArchive", "--vault", "v", "--archive", "a", "--showurl"}, missing},
      {{"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out", "--expires", "-1"},
       "[ERROR]download expire time must not be less than 0\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.Out(), c.out);
  }
  // A stray positional argument leads to the usage text. Just its first line is compared, so the
  // list of options may change freely.
  RunResult r =
      Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out", "extra"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out().rfind("usage: DownloadArchive [--vault vaultname] [--archive archivename] "
                          "[--saveas localname] [options]\n\n",
                          0),
            0u)
      << r.Out();
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(Exists(Path("out")));
}

TEST_F(DownloadTest, FailureRepliesTouchNoLocalFile) {
  Seed("a", 10);
  // Each case runs once with a name that does not exist and once with this file. The first must
  // not be created and the second must keep its content, so a failed reply may neither open nor
  // truncate the target.
  WriteFile("keep", "precious");
  struct Case {
    std::vector<std::string> extra;  // added to the command line
    int status;                      // 0: the emulator's own answer
    std::string body;
    std::string archive;
    std::vector<std::string> lines;  // "<sid>": the reply's X-SessionId; "~": prefix
  } cases[] = {
      // The service's own 404 with its JSON reason.
      {{}, 0, "", "nope",
       {"[ERROR]DownloadArchive [ nope ] failed.",
        "[ERROR]Download faile reason:  archive not found: nope", "[ERROR]sessionid:  <sid>"}},
      // Without the signature the service refuses.
      {{"--auth=false"}, 0, "", "a",
       {"[ERROR]DownloadArchive [ a ] failed.", "~[ERROR]Download faile reason:  ",
        "[ERROR]sessionid:  <sid>"}},
      // The reason is logged whatever RetCode says.
      {{}, 503, R"({"RetCode":0,"ErrMsg":""})", "a",
       {"[ERROR]DownloadArchive [ a ] failed.", "[ERROR]Download faile reason:  ",
        "[ERROR]sessionid:  <sid>"}},
      // Only 200 is the archive: a 206 with a body never reaches the file.
      {{}, 206, R"({"RetCode":0,"ErrMsg":"partial"})", "a",
       {"[ERROR]DownloadArchive [ a ] failed.", "[ERROR]Download faile reason:  partial",
        "[ERROR]sessionid:  <sid>"}},
      // A body that is not JSON.
      {{}, 502, "<html>bad gateway</html>", "a",
       {"[ERROR]DownloadArchive [ a ] failed.", "~[ERROR]Decode error message failed:  "}},
  };
  for (const std::string saveas : {"new", "keep"}) {
    for (const Case& c : cases) {
      // Status 0 means no fault is queued and the emulator judges the request itself; a fault
      // queued then would hide the 404 or the refusal under test.
      if (c.status != 0) FailNext(c.status, c.body);
      std::vector<std::string> args = {"DownloadArchive", "--vault", "v", "--archive", c.archive,
                                       "--saveas", saveas};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      RunResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      // The id differs from reply to reply, so it is taken from the latest download record and put
      // in place of "<sid>" below.
      const std::string sid = Downloads().back().session_id;
      EXPECT_FALSE(sid.empty());
      std::vector<std::string> got = r.OutLines();
      // The count has to match before c.lines is indexed by i. It also proves that no session line
      // follows the body that is not JSON, where two lines are expected instead of three.
      ASSERT_EQ(got.size(), c.lines.size()) << r.Describe();
      for (size_t i = 0; i < got.size(); i++) {
        std::string want = c.lines[i];
        // A leading "~" marks a line whose end is not fixed, such as a parser's message; what
        // follows the mark must be its beginning.
        if (want[0] == '~') {
          EXPECT_EQ(got[i].rfind(want.substr(1), 0), 0u) << got[i];
          continue;
        }
        if (size_t p = want.find("<sid>"); p != std::string::npos) want.replace(p, 5, sid);
        EXPECT_EQ(got[i], want);
      }
    }
  }
  EXPECT_FALSE(Exists(Path("new")));
  EXPECT_EQ(ReadFile(Path("keep")), "precious");
}

TEST_F(DownloadTest, ConnectionLostMidBodyKeepsWhatArrived) {
  Seed("a", 4 * 1024 * 1024);
  Fault f;
  f.kind = Kind::kDownload;
  f.action = Fault::Action::kDrop;
  // The connection breaks after 1 MiB of 4 MiB, when the reply was already a 200 and the local
  // file is open.
  f.after_bytes = 1024 * 1024;
  emulator().faults().Add(f);
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--progressbar=false"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out().rfind("[ERROR]DownloadArchive: write local file [ out ],  GET ", 0), 0u)
      << r.Out();
  // A single line means that the broken transfer ends the run: there is no hash warning and no
  // second fetch, unlike for a complete file with the wrong ETag.
  EXPECT_EQ(r.OutLines().size(), 1u) << r.Out();
  struct stat st;
  ASSERT_EQ(::stat(Path("out").c_str(), &st), 0);
  // Just an upper bound: how much was written before the break is not fixed, but the file must
  // exist and be incomplete.
  EXPECT_LT(st.st_size, 4 * 1024 * 1024);
}

TEST_F(DownloadTest, UnwritableSaveAs) {
  Seed("a", 10);
  // Missing parent directories are not created; the error names the path as it was given.
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas",
                     "no/such/dir/out", "--progressbar=false"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(),
            "[ERROR]DownloadArchive:  open no/such/dir/out: no such file or directory\n");
}

// ---- Verification: what arrived is checked against the listed Hash ----

TEST_F(DownloadTest, StoredDamageIsRefusedNamingBothHashes) {
  Seed("a", 6 * 1024 * 1024 + 5);
  ArchiveInfo info;
  // The hash is read before the damage is done. DamageArchive changes stored bytes while the
  // listing goes on showing this hash, and that disagreement is what the download has to notice.
  ASSERT_TRUE(emulator().DescribeArchive("v", "a", &info).ok());
  ASSERT_TRUE(emulator().DamageArchive("v", "a", 5 * 1024 * 1024, 4).ok());
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--progressbar=false"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The ETag is computed here from the kept file, which the second fetch wrote. It stands in both
  // messages because the damage sits in the store, so both fetches bring the same bytes.
  std::string got;
  ASSERT_TRUE(Etag(Path("out"), &got).ok());  // the file stays for inspection
  ASSERT_NE(got, info.Hash);
  EXPECT_EQ(r.OutLines(),
            (std::vector<std::string>{
                "[WARN]DownloadArchive [v:a]: what arrived has ETag " + got +
                    ", not the stored hash " + info.Hash + "; fetching it once more",
                "[ERROR]DownloadArchive [v:a] failed verification: the service stores hash " +
                    info.Hash + ", what arrived has ETag " + got + "; [out] is kept for inspection"}))
      << r.Describe();
  // The first fetch and one repeat; a second mismatch is final.
  EXPECT_EQ(Downloads().size(), 2u);
  // One lookup, by the archive's name as the prefix.
  auto lists = emulator().requests().OfKind(Kind::kList);
  // Both attempts are compared with the hash from a single listing. The empty Marker shows that it
  // was asked from the start.
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Query("Prefix"), "a");
  EXPECT_EQ(lists[0].Query("Marker"), "");
}

TEST_F(DownloadTest, DamageInTransitIsFetchedAgain) {
  const std::string orig = Seed("a", 5 * 1024 * 1024);
  Fault f;
  f.kind = Kind::kDownload;
  f.action = Fault::Action::kCorrupt;
  // Offset 4194321 lies past the first 4 MiB, so the check has to cover more than the first block
  // of the file.
  f.after_bytes = 4 * 1024 * 1024 + 17;
  emulator().faults().Add(f);
  RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                     "--progressbar=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("out")), FileSha256(orig));
  ASSERT_EQ(r.OutLines().size(), 2u) << r.Out();
  EXPECT_EQ(r.OutLines()[0].rfind("[WARN]DownloadArchive [v:a]: what arrived has ETag ", 0), 0u);
  EXPECT_EQ(r.OutLines()[1], "[INFO]Download [v:a] success, save as [out]");
  auto downloads = Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  // The fault hit the first fetch, so the good file came from the second one.
  EXPECT_EQ(downloads[0].fault, "corrupt");
}

TEST_F(DownloadTest, NoHashToCheckAgainstIsAWarning) {
  const std::string orig = Seed("a", 3000);
  struct Case {
    const char* what;
    int status;
    std::string body;  // the listing's reply
    const char* why;
  } cases[] = {
      {"listing fails", 500, "", "no stored hash to compare with: the listing failed with status 500"},
      {"archive not listed", 200, R"({"RetCode":0,"DataSet":[],"NextMarker":""})",
       "no stored hash to compare with: the listing does not show it"},
      {"empty Hash", 200,
       R"({"RetCode":0,"DataSet":[{"ArchiveName":"a","Hash":""}],"NextMarker":""})",
       "the service lists no hash for it"},
  };
  for (const Case& c : cases) {
    // The fault is on the listing, not on the download: the archive arrives whole and just its
    // hash cannot be learned. That must cost a warning, not the exit status or the file.
    Fault f;
    f.kind = Kind::kList;
    f.status = c.status;
    f.body = c.body;
    emulator().faults().Add(f);
    RunResult r = Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out",
                       "--progressbar=false"});
    ASSERT_EQ(r.exit_code, 0) << c.what << r.Describe();
    EXPECT_EQ(FileSha256(Path("out")), FileSha256(orig)) << c.what;
    const std::vector<std::string> lines = r.OutLines();
    ASSERT_EQ(lines.size(), 2u) << c.what << r.Out();
    EXPECT_EQ(lines[0].rfind(std::string("[WARN]DownloadArchive [v:a] not verified: ") + c.why, 0), 0u)
        << c.what << ": " << lines[0];
    EXPECT_EQ(lines[1], "[INFO]Download [v:a] success, save as [out]");
  }
  EXPECT_EQ(Downloads().size(), 3u);  // one each: nothing to fetch again for
}

// A connection that stops delivering ends the download after the inactivity
// limit (300 s in the tool; shortened here by calling the run in-process).
class DownloadStallTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // parse_config needs the config.cfg of this test's directory, so the base SetUp has to run
    // first.
    ASSERT_TRUE(parse_config(Path("config.cfg"), &cfg_).ok());
    log_ = std::make_shared<StringWriter>();
    // The logger is shared by the whole process. Pointing it at a string lets Log() return what a
    // run wrote, and TearDown must undo it.
    logext::Std().SetOutput(log_);
    logext::Std().SetOutputLevel(logext::LevelInfo);
  }
  void TearDown() override {
    // Back to standard error, so that later tests in this process do not write into this test's
    // buffer.
    logext::Std().SetOutput(std::make_shared<FdWriter>(2));
    DownloadTest::TearDown();
  }
  // Runs inside the test process, not in the harness's child, so callers pass a full Path(...) and
  // not a bare "out".
  Status Download(const std::string& saveas) {
    DownloadArchiveOpts o;
    o.vault = "v";
    o.archive = "a";
    o.saveas = saveas;
    o.progressbar = false;
    // 1.5 s without progress ends the run, far below the 30 s for which the stall tests hold the
    // connection.
    return downloadArchiveWith(o, cfg_, std::chrono::milliseconds(1500));
  }
  std::string Log() const { return StripLogPrefix(log_->str()); }

  Config cfg_;
  std::shared_ptr<StringWriter> log_;
};

TEST_F(DownloadStallTest, StallMidBody) {
  Seed("a", 2 * 1024 * 1024);
  Fault f;
  f.kind = Kind::kDownload;
  f.action = Fault::Action::kStall;
  f.after_bytes = 512 * 1024;
  f.stall = std::chrono::seconds(30);
  emulator().faults().Add(f);
  const auto t0 = std::chrono::steady_clock::now();
  Status st = Download(Path("out"));
  // The bound must stay below the 30 s stall: ending within 20 s shows that the inactivity limit
  // stopped the download and not the end of the stall.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no progress reading the reply"), std::string::npos)
      << st.message();
  // The log holds this one line and nothing else, and its reason is the message of the returned
  // status.
  EXPECT_EQ(Log(), "[ERROR]DownloadArchive: write local file [ " + Path("out") + " ],  " +
                       st.message() + "\n");
}

TEST_F(DownloadStallTest, StallBeforeTheReply) {
  Seed("a", 10);
  Fault f;
  f.kind = Kind::kDownload;
  // after_bytes is left alone, so the stall comes before any reply. The error then speaks of
  // missing headers, the log line has no "write local file" part, and the target is not created.
  f.action = Fault::Action::kStall;
  f.stall = std::chrono::seconds(30);
  emulator().faults().Add(f);
  Status st = Download(Path("out"));
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no reply headers"), std::string::npos) << st.message();
  EXPECT_EQ(Log(), "[ERROR]DownloadArchive:  " + st.message() + "\n");
  EXPECT_FALSE(Exists(Path("out")));
}

}  // namespace
}  // namespace ostrel::e2e
