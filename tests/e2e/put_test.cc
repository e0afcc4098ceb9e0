// PutArchive end to end: the built tool against the emulator, content
// checked on the emulator's side.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "local/etag.h"
#include "state/appdir.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;

// The length test must come first: the sizes are unsigned, so for a tail longer than `s` the
// subtraction would wrap and `compare` would throw. An empty tail matches any string.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class PutTest : public E2ETest {
 protected:
  // The tests put into vault "v" without creating it themselves, so it has to be ready here; the
  // tree test adds vaults of its own.
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }
};

// Two runs, one with an empty file and one with a large file, must each go out as one single put;
// the stored SHA-256 is then compared with that of the local file.
TEST_F(PutTest, SingleFilesByteExactWithEncodedNames) {
  const std::string empty = WriteFile("README", "");
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", empty, "--archive", "dir a/b?c"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]Put [ " + empty + " ] success\n");
  EXPECT_EQ(StoredSha256("v", "dir a/b?c"), FileSha256(empty));
  std::vector<emu::RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
  ASSERT_EQ(puts.size(), 1u);
  // In the request target the space becomes %20 and the question mark %3F, since a bare one would
  // start the query string; the slash stays a separator.
  EXPECT_EQ(puts[0].target, "/dir%20a/b%3Fc");
  EXPECT_EQ(puts[0].Header("Content-Length"), "0");
  // Neither README nor this archive name has an extension, and no type is sent; the second upload
  // has .txt on both sides and gets text/plain.
  EXPECT_FALSE(puts[0].HasHeader("Content-Type"));
  EXPECT_EQ(puts[0].status, 200);

  // 9 MiB and 7 bytes, 9437191 in all, so the length is not a round multiple that could hide a
  // lost tail.
  const std::string big = MakeRandomFile("data/big.txt", (9 << 20) + 7);
  // The C++ literal holds one backslash, a\b.txt; with --transwinsep it is stored as a/b.txt.
  r = Run({"PutArchive", "--vault", "v", "--file", big, "--archive", "a\\b.txt", "--transwinsep"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "a/b.txt"), FileSha256(big));
  puts = emulator().requests().OfKind(Kind::kSinglePut);
  // The emulator's record runs on across both runs, so the second upload is entry 1.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].Header("Content-Type"), "text/plain");
  EXPECT_EQ(puts[1].body_length, (9 << 20) + 7);
  EXPECT_TRUE(LockFiles().empty());
}

// The names of the Part's examples, from a tree under <workdir>/data.
TEST_F(PutTest, TreeWithDerivedNames) {
  const std::string data = Path("data");
  MakeRandomFile("data/x/y.txt", 1000, 1);
  MakeRandomFile("data/z", 10, 2);
  // Each list of names must be written in sorted order, as it is compared with a sorted result.
  // --trimpath cuts only the given text, so data/x/y.txt keeps its slash as /x/y.txt. --prefix is
  // joined with no separator: to the trimmed path when there is one (bak/x/y.txt), otherwise to
  // the bare file name (baky.txt).
  struct {
    std::vector<std::string> flags;
    std::string vault;
    std::vector<std::string> names;
  } cases[] = {
      {{}, "plain", {data + "/x/y.txt", data + "/z"}},
      {{"--trimpath", data}, "trim", {"/x/y.txt", "/z"}},
      {{"--trimpath", data, "--prefix", "bak"}, "both", {"bak/x/y.txt", "bak/z"}},
      {{"--prefix", "bak"}, "prefix", {"baky.txt", "bakz"}},
  };
  for (const auto& c : cases) {
    // A vault per case keeps the names stored by one case out of the list the next one compares.
    ASSERT_TRUE(emulator().CreateVault(c.vault).ok());
    const std::string conf = WriteConfig(c.vault, c.vault + ".cfg");
    std::vector<std::string> args{"--config", conf, "PutArchive", "--vault", c.vault, "--dir", "data"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    std::vector<std::string> names = emulator().ArchiveNames(c.vault);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << c.vault;
    // The success line carries the full archive name, so each derived name is checked in the log
    // as well as in the vault.
    for (const std::string& n : c.names) {
      EXPECT_TRUE(HasLine(r, "[INFO]Put archive [" + c.vault + ":" + n + "] success")) << r.Out();
    }
  }
  EXPECT_EQ(StoredSha256("trim", "/x/y.txt"), FileSha256(data + "/x/y.txt"));
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(PutTest, ServerBusyThreeTimesThenTheThirdReplyIsReported) {
  const std::string f = MakeRandomFile("a.bin", 5000);
  Fault fault;
  fault.kind = Kind::kSinglePut;
  fault.status = 503;
  // Three busy replies use up all three attempts. A fourth attempt would show in the count of puts
  // below.
  fault.count = 3;
  fault.body = R"({"RetCode":503,"ErrMsg":"busy"})";
  emulator().faults().Add(fault);
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::vector<emu::RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
  ASSERT_EQ(puts.size(), 3u);
  // Without a terminal each attempt's progress bar is one frame, with no
  // line break; the waits between the attempts follow their bars.
  EXPECT_EQ(r.out.substr(0, 9), ">[100.0%]") << r.out;
  // Only attempts 1 and 2 are followed by a wait, so only they warn; the third ends in the error.
  // The match stops before the length of the wait.
  for (int n = 1; n <= 2; ++n) {
    EXPECT_NE(r.out.find("[WARN]put [" + f + "] as [v:a]: attempt " + std::to_string(n) +
                         " of 3 failed (HTTP status 503: busy), next attempt in "),
              std::string::npos)
        << r.out;
  }
  size_t bars = 0;
  // The search resumes one character past the last match, so each bar is counted once.
  for (size_t at = r.out.find(">[100.0%]"); at != std::string::npos; at = r.out.find(">[100.0%]", at + 1)) {
    ++bars;
  }
  EXPECT_EQ(bars, 3u) << r.out;
  // The error quotes the session id of the last attempt, puts[2], and follows the last bar on the
  // same line, hence the leading space.
  EXPECT_TRUE(EndsWith(r.out, " [ERROR]put [" + f + "] failed err=busy sessionid=" +
                                  puts[2].session_id + "\n"))
      << r.out;
  EXPECT_TRUE(emulator().ArchiveNames("v").empty());
}

// The single-request bar keeps its form; --nobar hides it.
TEST_F(PutTest, NobarHidesTheBar) {
  const std::string f = MakeRandomFile("a.bin", 5000);
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, 9), ">[100.0%]") << r.out;
  // Same file and archive name again, so --nobar is the only difference; putting over an existing
  // archive succeeds.
  r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a", "--nobar"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.Out(), "[INFO]Put [ " + f + " ] success\n");
}

// A 503 is tried three times, a 403 once: the single recorded put shows that there was no retry.
TEST_F(PutTest, ForbiddenIsFinalWithErrMsgAndSessionId) {
  const std::string f = MakeRandomFile("a.bin", 5000);
  Fault fault;
  fault.kind = Kind::kSinglePut;
  fault.status = 403;
  fault.body = R"({"RetCode":403,"ErrMsg":"no auth"})";
  emulator().faults().Add(fault);
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::vector<emu::RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
  ASSERT_EQ(puts.size(), 1u);
  // With an empty id the match on the end of the output below would hold without proving that an
  // id was printed.
  ASSERT_FALSE(puts[0].session_id.empty());
  EXPECT_EQ(r.out.substr(0, 9), ">[100.0%]") << r.out;
  EXPECT_TRUE(EndsWith(r.out, " [ERROR]put [" + f + "] failed err=no auth sessionid=" +
                                  puts[0].session_id + "\n"))
      << r.out;
}

// The reply's Etag names what the service stored: one that is not the
// file's ETag fails the file (and is not retried); a reply without one is
// taken as it is.
TEST_F(PutTest, ReplyEtagIsCheckedAgainstTheFile) {
  const std::string f = MakeRandomFile("a.bin", (5 << 20) + 3);
  std::string etag;
  ASSERT_TRUE(Etag(f, &etag).ok());
  Fault fault;
  fault.kind = Kind::kSinglePut;
  fault.action = Fault::Action::kBadEtag;
  emulator().faults().Add(fault);
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::vector<emu::RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
  ASSERT_EQ(puts.size(), 1u);
  const std::string out = r.Out();
  const std::string head = "[ERROR]put [" + f + "] failed err=the service stored [v:a] with ETag ";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  // The test does not know the false ETag beforehand, so it cuts it out of the message at the
  // length of the real one. The full ending is then rebuilt from it, which fails if the printed
  // value had another length.
  const std::string bad = out.substr(at + head.size(), etag.size());
  EXPECT_NE(bad, etag);
  EXPECT_TRUE(EndsWith(out, head + bad + ", but the file has ETag " + etag +
                                " sessionid=" + puts[0].session_id + "\n"))
      << out;
  EXPECT_EQ(out.find("success"), std::string::npos) << out;

  // The next run sends the file again and succeeds; so does one whose reply
  // carries no Etag.
  r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  fault.action = Fault::Action::kOmitEtag;
  emulator().faults().Add(fault);
  r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  // Three runs, three puts: the mismatch, the clean resend and the reply without an Etag. A retry
  // in any of them would raise the count.
  EXPECT_EQ(emulator().requests().OfKind(Kind::kSinglePut).size(), 3u);
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
}

TEST_F(PutTest, ArchiveLockHeldByAnotherRun) {
  const std::string f = MakeRandomFile("a.bin", 100);
  // The lock's name comes from the vault and archive, so both must equal the flags of the run
  // below or the run would not meet this lock.
  const std::string lock = home() + "/.ostrel/lock/" + LockArchive("v", "a");
  LiveLock other(lock);
  RunResult r = Run({"PutArchive", "--vault", "v", "--file", f, "--archive", "a"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // The single-file run logs this line three times before it gives up; the directory run in
  // FlagChecksAndDirectoryLock logs its own once.
  EXPECT_EQ(CountLines(r, "[ERROR]another process is uploading this archive, we have to exit"), 3)
      << r.Out();
  EXPECT_TRUE(emulator().requests().OfKind(Kind::kSinglePut).empty());
  EXPECT_TRUE(std::filesystem::exists(lock));  // the other run's lock is left alone
}

// A failed file, an entry the walk cannot examine: the others are uploaded,
// each problem is logged, and the run fails.
TEST_F(PutTest, DirectoryRunWithFailuresExitsOne) {
  MakeRandomFile("data/a", 10, 1);
  MakeRandomFile("data/b", 10, 2);
  MakeRandomFile("data/c", 10, 3);
  // The link's target does not exist. Its name sorts between b and c, so in name order c is still
  // to come when the walk meets it.
  std::filesystem::create_symlink(Path("missing"), Path("data/bb-dangling"));
  Fault fault;
  fault.kind = Kind::kSinglePut;
  fault.status = 400;
  fault.body = R"({"RetCode":400,"ErrMsg":"bad"})";
  // The fault hits one file only. The name is plain "b" because the --trimpath below ends in a
  // slash, which is cut off too.
  fault.match = [](const emu::RequestRecord& rec) { return rec.archive == "b"; };
  emulator().faults().Add(fault);
  RunResult r = Run({"PutArchive", "--vault", "v", "--dir", "data", "--trimpath", Path("data/"),
                     "--followsym"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::vector<std::string> names = emulator().ArchiveNames("v");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
  const std::vector<emu::RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
  std::string sid;
  // The id is looked up by archive name, so the order in which the files were sent does not
  // matter.
  for (const auto& p : puts) {
    if (p.archive == "b") sid = p.session_id;
  }
  EXPECT_TRUE(HasLine(r, "[ERROR]Put local file [" + Path("data/b") +
                             "] faile, reason: [bad], sessionid: [" + sid + "]"))
      << r.Out();
  // The walk error shows the path relative, as --dir gave it, while the upload error above shows
  // the absolute one.
  EXPECT_TRUE(HasLine(r, "[ERROR]walk data/bb-dangling failed: no such file or directory"))
      << r.Out();
  // The dangling link is not among the 3 files; it is counted apart, as an entry.
  EXPECT_TRUE(HasLine(r, "[ERROR]PutArchive: 1 of 3 files failed, 1 entries could not be walked"))
      << r.Out();
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(PutTest, FlagChecksAndDirectoryLock) {
  // Neither d nor f exists, yet the complaint is about the flags: they are checked before the
  // paths are looked at.
  RunResult r = Run({"PutArchive", "--vault", "v", "--dir", "d", "--file", "f"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]must not specify dir and file at the same time");
  EXPECT_EQ(r.OutLines().at(1), "usage: PutArchive [--vault vaultname] [--dir localfolder] "
                                "[--file localfile --archive archivename] [options]");
  r = Run({"PutArchive", "--vault", "v", "a", "b"});
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]unknown options: a b");

  r = Run({"PutArchive", "--vault", "v", "--dir", "nope"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.Out(), "[ERROR]PutArchive:  stat nope: no such file or directory\n");

  MakeRandomFile("data/a", 10);
  // The directory lock is named from the vault and the directory, which must be those of the run
  // below.
  const std::string lock = home() + "/.ostrel/lock/" + LockFile(lockParam{"v", "data", "", ""});
  LiveLock other(lock);
  r = Run({"PutArchive", "--vault", "v", "--dir", "data"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.Out(), "[ERROR]another process is uploading this dir, we have to exit\n");
  EXPECT_TRUE(emulator().requests().OfKind(Kind::kSinglePut).empty());
}

// Over a link whose new connections pay a handshake, a tree of small files
// and the pages of a listing share the workers' kept-alive connections: a
// connection per thread, not one per file or per page.
class KeptAliveTest : public E2ETest {
 protected:
  void ConfigureEmulator(emu::Options* o) override {
    o->latency_ms = 1;  // counts each new connection's first reply as a handshake
    // Small pages make the listing take several requests, without which sharing a connection
    // between pages could not be seen.
    o->max_list_page = 5;
  }
  void SetUp() override {
    E2ETest::SetUp();
    UseVault("v", R"({"threads": 3})");
  }
};

TEST_F(KeptAliveTest, ATreeAndAListingMakeAConnectionPerThread) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    // File i goes to directory i % 4 with 100 + i bytes and its own seed: i = 5 gives d1/f5 of 105
    // bytes. Distinct contents let the hash check below notice a mix-up.
    MakeRandomFile("data/d" + std::to_string(i % 4) + "/f" + std::to_string(i), 100 + i, i);
  }
  // The counters are cumulative, so each stage is judged by the difference between two snapshots.
  const emu::LinkStats before = emulator().link_stats();
  RunResult r = Run({"PutArchive", "--vault", "v", "--dir", "data", "--trimpath", Path("data")});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  ASSERT_EQ(emulator().requests().OfKind(Kind::kSinglePut).size(), size_t{kFiles});
  const emu::LinkStats put = emulator().link_stats();
  // At most 5 new connections for 40 uploads; one per file would make 40.
  EXPECT_LE(put.handshakes - before.handshakes, 3 + 2) << "threads plus the vault's look-ups";
  EXPECT_EQ(StoredSha256("v", "/d1/f5"), FileSha256(Path("data/d1/f5")));

  r = Run({"GetArchiveList", "--vault", "v"});  // 20 archives, in pages of 5
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  // Listing all 40 archives at 5 a page takes 8 requests. Four or more proves that paging took
  // place, which gives the limit of 2 handshakes below its meaning.
  EXPECT_GE(emulator().requests().OfKind(Kind::kList).size(), 4u);
  EXPECT_LE(emulator().link_stats().handshakes - put.handshakes, 2) << "one for all pages";
}

}  // namespace
}  // namespace ostrel::e2e
