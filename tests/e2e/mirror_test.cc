// Sync as a mirror, end to end: the vault's listing against the local tree
// (archives missing or changed there are sent again, archives without a
// local file reported, deleted with --delete), and the include and exclude
// filters of the commands that walk a tree and of the restore. The emulator pages its listing
// two archives at a time, so every listing here takes several pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

// Each test runs real commands against vault v and checks three things: what the emulator now
// stores, what its request log recorded, and what the run printed. The log keeps growing from run
// to run, so a test clears it just before the run whose requests it wants to judge.
class MirrorTest : public E2ETest {
 protected:
  void ConfigureEmulator(emu::Options* options) override { options->max_list_page = 2; }
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
    data_ = Path("data");
  }

  // Archive names are "bak/" + the path below data/.
  std::vector<std::string> Named(std::vector<std::string> args) {
    // The slash after data_ in --trimpath matters: data/sub/c.txt is trimmed to sub/c.txt, and the
    // prefix then makes it bak/sub/c.txt. The caller's arguments go last, after the common ones.
    std::vector<std::string> out = {"--vault", "v", "--dir", data_, "--trimpath", data_ + "/",
                                    "--prefix", "bak/"};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  RunResult Sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"Sync"};
    // The vector Named returns lives until the loop ends, so its strings can be moved out.
    for (std::string& a : Named(std::move(extra))) args.push_back(std::move(a));
    return Run(args);
  }
  std::vector<std::string> Stored() { return emulator().ArchiveNames("v"); }
  std::vector<std::string> Sent() {
    // Counts completed uploads, whether sent in parts or in one request. Inits and parts are left
    // out, so an upload in parts gives one name, and a refused upload gives none. An archive sent
    // twice shows up twice.
    std::vector<std::string> out;
    for (const auto& rec : emulator().requests().All()) {
      if (rec.finished && rec.status == 200 &&
          (rec.kind == emu::Kind::kFinish || rec.kind == emu::Kind::kSinglePut)) {
        out.push_back(rec.archive);
      }
    }
    // Sorted so that the order in which uploads finish can't affect a comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Kinds of the requests logged since the last Clear, but the listing's.
  std::vector<std::string> NotListing() {
    // An empty result means the run may have listed the vault but asked nothing else of it, which
    // is what the dry runs must show.
    std::vector<std::string> out;
    for (const auto& rec : emulator().requests().All()) {
      if (rec.kind != emu::Kind::kList) out.push_back(std::string(emu::KindName(rec.kind)));
    }
    return out;
  }

  // Kept without a trailing slash; Named adds one where it is needed.
  std::string data_;
};

using Names = std::vector<std::string>;

TEST_F(MirrorTest, LocalDeletionReportedThenDeletedWithDelete) {
  WriteFile("data/a.txt", "alpha");
  WriteFile("data/b.txt", "bravo");
  WriteFile("data/sub/c.txt", "charlie");
  // Stays in the vault after its local file goes, so the later runs have a missing file that
  // --exclude must protect.
  WriteFile("data/keep.tmp", "temp");
  ASSERT_EQ(Sync().exit_code, 0);
  ASSERT_EQ(Stored(), (Names{"bak/a.txt", "bak/b.txt", "bak/keep.tmp", "bak/sub/c.txt"}));

  fs::remove(Path("data/b.txt"));
  fs::remove(Path("data/sub/c.txt"));
  fs::remove(Path("data/keep.tmp"));
  // Without filters all three removed files count, keep.tmp among them.
  RunResult r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[INFO]3 archives under bak/ have no local file (--delete deletes them)"))
      << r.Describe();
  EXPECT_EQ(Stored().size(), 4u);  // reported, not deleted

  emulator().requests().Clear();
  // The exclude takes bak/keep.tmp out of the three candidates, which leaves two to delete.
  r = Sync({"--delete", "--dryrun", "--exclude", "*.tmp"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "would delete bak/b.txt")) << r.Describe();
  EXPECT_TRUE(HasLine(r, "would delete bak/sub/c.txt"));
  EXPECT_FALSE(Has(r, "keep.tmp")) << "an excluded archive is never an extra";
  EXPECT_TRUE(HasLine(r, "would delete 2 archives"));
  EXPECT_EQ(NotListing(), Names{});
  EXPECT_EQ(Stored().size(), 4u);

  // The dry run changed nothing, so the same two archives are still there for the real run to
  // delete.
  r = Sync({"--delete", "--exclude", "*.tmp"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[INFO]delete archive [ bak/b.txt ] success")) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[INFO]deleted 2 of 2 archives with no local file"));
  EXPECT_EQ(Stored(), (Names{"bak/a.txt", "bak/keep.tmp"}));

  // A following restore of the name space brings back only what is left.
  r = Run({"MDownloadArchive", "--vault", "v", "--dir", Path("restored"), "--prefix", "bak/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("restored/a.txt")), FileSha256(Path("data/a.txt")));
  EXPECT_TRUE(fs::exists(Path("restored/keep.tmp")));
  EXPECT_FALSE(fs::exists(Path("restored/b.txt")));
  // The one archive under sub/ was deleted, so the restore has no reason to create the directory.
  EXPECT_FALSE(fs::exists(Path("restored/sub")));
}

TEST_F(MirrorTest, ArchiveDeletedOrChangedInTheVaultIsSentAgain) {
  WriteFile("data/a.txt", "alpha");
  WriteFile("data/b.txt", "bravo");
  WriteFile("data/c.txt", "charlie");
  // Fills the index with all three files. They don't change locally afterwards, so a later send
  // can only come from comparing with the listing.
  ASSERT_EQ(Sync().exit_code, 0);

  // Someone else deletes one archive and overwrites another.
  ASSERT_EQ(Run({"DeleteArchive", "--vault", "v", "--archive", "bak/a.txt"}).exit_code, 0);
  // Written beside data/, not in it, so that Sync doesn't pick it up as a file of its own.
  const std::string other = WriteFile("other", "not bravo at all");
  ASSERT_TRUE(emulator().StoreArchive("v", "bak/b.txt", other).ok());

  // The first Sync sent c.txt too; without this Sent would still report it.
  emulator().requests().Clear();
  RunResult r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Sent(), (Names{"bak/a.txt", "bak/b.txt"})) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "bak/a.txt"), FileSha256(Path("data/a.txt")));
  EXPECT_EQ(StoredSha256("v", "bak/b.txt"), FileSha256(Path("data/b.txt")));

  // Without the listing the index alone decides, as before: nothing sent.
  ASSERT_EQ(Run({"DeleteArchive", "--vault", "v", "--archive", "bak/c.txt"}).exit_code, 0);
  emu::Fault down;
  down.kind = emu::Kind::kList;
  // A failed listing is a warning, not an error: the run still exits 0, and bak/c.txt stays
  // missing from the vault because the index holds it as sent.
  down.status = 503;
  emulator().faults().Add(down);
  emulator().requests().Clear();
  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Has(r, "[WARN]cannot list the archives of v under bak/: ")) << r.Describe();
  EXPECT_TRUE(Has(r, "Sync goes on from its index alone\n"));
  EXPECT_EQ(Sent(), Names{});
}

TEST_F(MirrorTest, FailedUploadStopsDeleteAndMaxDeleteRefuses) {
  for (const char* f : {"a", "b", "c", "d"}) WriteFile(std::string("data/") + f, f);
  ASSERT_EQ(Sync().exit_code, 0);
  for (const char* f : {"b", "c", "d"}) fs::remove(Path(std::string("data/") + f));
  // Gives the next run one file to upload, so that there is a send which can fail.
  WriteFile("data/a", "changed");

  emu::Fault refuse;
  // Refuses the upload of data/a at its first request. The fault is used up by that, as the next
  // run sends the file without the fault being removed.
  refuse.kind = emu::Kind::kInit;
  refuse.status = 400;
  emulator().faults().Add(refuse);
  RunResult r = Sync({"--delete"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]3 archives with no local file not deleted: 1 files failed"))
      << r.Describe();
  // One failed send holds back every deletion, and the old bak/a is still in place.
  EXPECT_EQ(Stored().size(), 4u);

  // Three candidates exceed the limit of 2, so none is deleted, rather than the first two.
  r = Sync({"--delete", "--max-delete", "2"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(
      r, "[ERROR]refusing to delete 3 archives with no local file: more than --max-delete 2"))
      << r.Describe();
  EXPECT_EQ(Stored().size(), 4u);
  EXPECT_EQ(StoredSha256("v", "bak/a"), FileSha256(Path("data/a")));  // the send went on

  // The limit is inclusive: 3 candidates with --max-delete 3 go ahead.
  r = Sync({"--delete", "--max-delete", "3"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored(), Names{"bak/a"});
}

TEST_F(MirrorTest, DryRunShowsSendsDeletionsAndSkippedLinks) {
  WriteFile("data/old.txt", "old");
  WriteFile("data/same.txt", "same");
  ASSERT_EQ(Sync().exit_code, 0);
  fs::remove(Path("data/old.txt"));
  WriteFile("data/new.txt", "new");
  // The link's target is inside the tree and already stored, yet the link counts as skipped, not
  // as up to date.
  fs::create_symlink(Path("data/same.txt"), Path("data/link"));

  emulator().requests().Clear();
  RunResult r = Sync({"--dryrun", "--delete"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "would upload " + Path("data/new.txt") + " as bak/new.txt (3 bytes)"))
      << r.Describe();
  EXPECT_TRUE(HasLine(r, "would delete bak/old.txt"));
  EXPECT_TRUE(HasLine(r, "would skip symbolic link " + Path("data/link")));
  EXPECT_TRUE(HasLine(r, "would upload 1 file (3 bytes)"));
  EXPECT_TRUE(HasLine(r, "would delete 1 archive"));
  EXPECT_TRUE(HasLine(r, "would skip 1 symbolic link (--followsym follows them)"));
  // Searches the whole output, so the line about the skipped link must not name its target either.
  EXPECT_FALSE(Has(r, "same.txt")) << "up to date";
  EXPECT_EQ(NotListing(), Names{});
  // NotListing would also be empty if the run had sent no request at all; this shows that the
  // deletions came from a real listing.
  EXPECT_FALSE(emulator().requests().OfKind(emu::Kind::kList).empty());

  r = Sync();
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[INFO]1 symbolic link skipped (not followed without --followsym)"))
      << r.Describe();
}

// Each case through each command that walks a tree: what is sent under the
// run's prefix is exactly the tree less `left_out`; and the restore of the
// whole tree with the case's rules brings back exactly that.
TEST_F(MirrorTest, FiltersOfEveryTreeCommand) {
  // build appears both at the top and below src, which tells anchored rules from floating ones;
  // the .tmp and .txt files sit at two depths for the same reason.
  const Names tree = {"a.txt",          "b.tmp",        "sub/c.tmp", "sub/d.txt",
                      "node_modules/m.js", "build/x.o", "src/build/y.txt"};
  for (const std::string& f : tree) WriteFile("data/" + f, f);
  // The comment and the blank line must count as no rule. What is left to send is b.tmp, sub/c.tmp
  // and build/x.o.
  WriteFile("excludes", "# generated\n*.txt\n\nnode_modules/\n");
  struct Case {
    std::vector<std::string> rules;
    Names left_out;
  };
  // Rule order matters in the include case: sub/c.tmp meets the include first and is kept, while
  // b.tmp falls through to the exclude. Files that match no rule are sent.
  const Case cases[] = {
      {{"--exclude", "*.tmp"}, {"b.tmp", "sub/c.tmp"}},
      {{"--exclude", "node_modules/"}, {"node_modules/m.js"}},
      {{"--exclude", "/build"}, {"build/x.o"}},  // src/build stays: anchored
      {{"--exclude", "build/**"}, {"build/x.o", "src/build/y.txt"}},
      {{"--include", "sub/*.tmp", "--exclude", "*.tmp"}, {"b.tmp"}},
      {{"--exclude-from", Path("excludes")},
       {"a.txt", "sub/d.txt", "node_modules/m.js", "src/build/y.txt"}},
  };
  const std::vector<std::string> commands = {"PutArchive", "MputArchive", "Sync"};
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string& cmd : commands) {
      // A fresh prefix for every run keeps earlier uploads out of the result: 6 cases by 3
      // commands give t0/ to t17/.
      const std::string prefix = "t" + std::to_string(n++) + "/";
      std::vector<std::string> args = {cmd, "--vault", "v", "--dir", data_, "--trimpath",
                                       data_ + "/", "--prefix", prefix};
      args.insert(args.end(), c.rules.begin(), c.rules.end());
      RunResult r = Run(args);
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      Names want;
      for (const std::string& f : tree) {
        if (std::find(c.left_out.begin(), c.left_out.end(), f) == c.left_out.end()) {
          want.push_back(prefix + f);
        }
      }
      // The tree is not written in name order, which the comparison with Stored needs.
      std::sort(want.begin(), want.end());
      Names got;
      for (const std::string& name : Stored()) {
        // A starts-with test. The slash ending the prefix keeps t1/ from matching the archives of
        // t10/.
        if (name.rfind(prefix, 0) == 0) got.push_back(name);
      }
      EXPECT_EQ(got, want) << cmd << " " << c.rules[0] << " " << c.rules[1];
    }
  }
  // Uploaded without filters, so whatever a restore below lacks was left out by its own rules.
  ASSERT_EQ(Run({"PutArchive", "--vault", "v", "--dir", data_, "--trimpath", data_ + "/",
                 "--prefix", "all/"})
                .exit_code,
            0);
  for (const Case& c : cases) {
    // A new directory per case, as files from an earlier restore would pass the exists check. n
    // carries on from 18.
    const std::string to = Path("restore" + std::to_string(n++));
    std::vector<std::string> args = {"MDownloadArchive", "--vault", "v", "--dir", to, "--prefix",
                                     "all/"};
    // The rules apply to the name after all/ is taken off: /build has to match all/build/x.o but
    // not all/src/build/y.txt.
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    for (const std::string& f : tree) {
      const bool left_out = std::find(c.left_out.begin(), c.left_out.end(), f) != c.left_out.end();
      EXPECT_EQ(fs::exists(to + "/" + f), !left_out) << "restore " << c.rules[0] << " " << f;
    }
  }

  // An exclude file that cannot be read stops the run before anything.
  emulator().requests().Clear();
  RunResult r = Run({"Sync", "--vault", "v", "--dir", data_, "--exclude-from", Path("nope")});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]read exclude file " + Path("nope") +
                             ": no such file or directory"))
      << r.Describe();
  // Checks the full log, not NotListing, because even a listing would be too much here.
  EXPECT_TRUE(emulator().requests().All().empty());
}

}  // namespace
}  // namespace ostrel::e2e
