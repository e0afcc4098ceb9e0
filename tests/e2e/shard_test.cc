// A tree shared by many runs: --files-from and --files-from0 hand a run the
// files of a list (relative to --dir or absolute below it), --shard K/N
// takes the files whose path below --dir hashes to K of N. The shards of N
// divide the tree once, the same in every run and command; each shard has
// a lock of its own; --delete under a shard deletes only its own extras;
// GNU parallel running four shards leaves the vault one run leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "state/appdir.h"
#include "tree/shard.h"

namespace ostrel::e2e {
namespace {

// Run options with standard input from a file, or another program run
// with the arguments (the aggregate's other members keep their defaults).
RunOptions StdinFrom(const std::string& file) {
  RunOptions o;
  o.stdin_file = file;
  return o;
}
RunOptions Through(const std::string& program) {
  RunOptions o;
  o.program = program;
  return o;
}


namespace fs = std::filesystem;
using emu::Kind;
using Names = std::set<std::string>;

class ShardTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
    data_ = Path("data");
  }

  // `command` over data_ with names `prefix` + the path below data_.
  RunResult Tree(const std::string& command, const std::string& prefix,
                 std::vector<std::string> extra = {}, const RunOptions& ro = {}) {
    std::vector<std::string> args = {command, "--vault", "v", "--dir", data_, "--trimpath",
                                     data_ + "/", "--prefix", prefix, "--nobar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, ro);
  }
  // The stored names under `prefix`, less it.
  Names StoredUnder(const std::string& prefix) {
    Names out;
    for (const std::string& n : emulator().ArchiveNames("v")) {
      if (n.rfind(prefix, 0) == 0) out.insert(n.substr(prefix.size()));
    }
    return out;
  }
  // Archives completed since the last Clear.
  Names Sent() {
    Names out;
    for (const auto& rec : emulator().requests().All()) {
      if (rec.finished && rec.status == 200 &&
          (rec.kind == Kind::kFinish || rec.kind == Kind::kSinglePut)) {
        out.insert(rec.archive);
      }
    }
    return out;
  }
  Names Deleted() {
    Names out;
    for (const auto& rec : emulator().requests().OfKind(Kind::kDelete)) out.insert(rec.archive);
    return out;
  }
  // n files spread over a few directories; their paths below data_.
  Names ManyFiles(int n) {
    Names rels;
    for (int i = 0; i < n; ++i) {
      const std::string rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(i);
      WriteFile("data/" + rel, "content " + std::to_string(i));
      rels.insert(rel);
    }
    return rels;
  }
  static Names OfShard(const Names& rels, uint64_t k, uint64_t n) {
    Names out;
    for (const std::string& r : rels) {
      if (ShardOf(r, n) == k) out.insert(r);
    }
    return out;
  }
  static Names Prefixed(const std::string& prefix, const Names& rels) {
    Names out;
    for (const std::string& r : rels) out.insert(prefix + r);
    return out;
  }

  std::string data_;
};

const char* const kCommands[] = {"PutArchive", "MputArchive", "Sync"};

// Relative, absolute and untidy entries name the files below --dir; the
// filters still apply; a blank line is nothing; files not listed are not
// sent.
TEST_F(ShardTest, FilesFromTakesTheListedFilesOfEachCommand) {
  for (const char* f : {"a", "b", "sub/c", "sub/d", "sub/skip.tmp"}) WriteFile("data/" + std::string(f), f);
  const std::string list =
      WriteFile("list", "a\n" + data_ + "/sub/c\n./sub//d\n\nsub/skip.tmp\n");
  for (const char* cmd : kCommands) {
    SCOPED_TRACE(cmd);
    const std::string prefix = std::string(cmd) + "/";
    RunResult r = Tree(cmd, prefix, {"--files-from", list, "--exclude", "*.tmp"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredUnder(prefix), (Names{"a", "sub/c", "sub/d"}));
  }
}

// Standard input as the list: NUL-separated names that hold newlines, and
// a list of lines.
TEST_F(ShardTest, ListsFromStandardInputAndNamesWithNewlines) {
  WriteFile("data/two\nlines", "x");
  WriteFile("data/plain", "y");
  WriteFile("data/other", "z");
  const std::string nul_list = WriteFile("nul", std::string("two\nlines\0plain\0", 16));
  RunResult r = Tree("Sync", "s/", {"--files-from0", "-"}, StdinFrom(nul_list));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredUnder("s/"), (Names{"two\nlines", "plain"}));

  const std::string lines = WriteFile("lines", "plain\nother\n");
  r = Tree("PutArchive", "p/", {"--files-from", "-"}, StdinFrom(lines));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredUnder("p/"), (Names{"plain", "other"}));
}

// A list that names a path outside --dir refuses the run before anything
// is sent, naming the entry; so do two lists, and --delete with a list.
TEST_F(ShardTest, ListsThatLeaveTheDirAreRefusedWhole) {
  WriteFile("data/a", "a");
  WriteFile("elsewhere/f", "f");
  struct Case {
    std::string entry;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"/etc/passwd", "entry 2 (/etc/passwd) is outside --dir " + data_},
      {Path("elsewhere/f"), "entry 2 (" + Path("elsewhere/f") + ") is outside --dir"},
      {"../elsewhere/f", "entry 2 (../elsewhere/f) has a .. component"},
      {"sub/../a", "entry 2 (sub/../a) has a .. component"},
  };
  for (const char* cmd : kCommands) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cmd) + " " + c.entry);
      emulator().requests().Clear();
      const std::string list = WriteFile("list", "a\n" + c.entry + "\n");
      RunResult r = Tree(cmd, "t/", {"--files-from", list});
      EXPECT_NE(r.exit_code, 0) << r.Describe();
      EXPECT_TRUE(Has(r, "--files-from " + list + ": " + c.says)) << r.Describe();
      EXPECT_TRUE(Sent().empty());
    }
  }
  const std::string list = WriteFile("list", "a\n");
  RunResult r = Tree("Sync", "t/", {"--files-from", list, "--files-from0", list});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r, "--files-from and --files-from0 cannot be given together")) << r.Describe();
  r = Tree("Sync", "t/", {"--files-from", list, "--delete"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r, "--delete cannot be given with --files-from")) << r.Describe();
  EXPECT_TRUE(Sent().empty());
}

// A listed file that is missing, or that a link in the tree leads outside
// it, fails (named, in the JSON lines too) while the others go; the run
// fails.
TEST_F(ShardTest, AMissingOrEscapingListedFileFails) {
  WriteFile("data/a", "a");
  WriteFile("outside/secret", "s");
  fs::create_directory_symlink(Path("outside"), data_ + "/out");
  const std::string list = WriteFile("list", "a\ngone\nout/secret\n");
  for (const char* cmd : kCommands) {
    SCOPED_TRACE(cmd);
    const std::string prefix = std::string(cmd) + "/";
    RunResult r = Tree(cmd, prefix, {"--files-from", list, "--json"});
    EXPECT_NE(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredUnder(prefix), (Names{"a"}));
    EXPECT_TRUE(Has(r, "\"path\":\"" + data_ + "/gone\"")) << r.Describe();
    EXPECT_TRUE(Has(r, "lstat " + data_ + "/gone: no such file or directory")) << r.Describe();
    EXPECT_TRUE(Has(r, data_ + "/out leads outside --dir " + data_ + " through a symbolic link"))
        << r.Describe();
  }
}

// The shards of N take every file once, each the file the hash of its path
// names (so the same on any host), alike in the uploads, Sync, their dry
// runs and the restore.
TEST_F(ShardTest, ShardsDivideTheTreeOnceAndStably) {
  const Names all = ManyFiles(30);
  Names sent_union;
  for (uint64_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const std::string shard = std::to_string(k) + "/3";
    const Names mine = Prefixed("s/", OfShard(all, k, 3));
    ASSERT_FALSE(mine.empty());
    emulator().requests().Clear();
    RunResult r = Tree("Sync", "s/", {"--shard", shard});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Sent(), mine);
    sent_union.insert(mine.begin(), mine.end());
    // Again: nothing left to send; and MputArchive takes the same files.
    emulator().requests().Clear();
    r = Tree("Sync", "s/", {"--shard", shard});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_TRUE(Sent().empty());
    r = Tree("MputArchive", "m/", {"--shard", shard});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(Sent(), Prefixed("m/", OfShard(all, k, 3)));
  }
  EXPECT_EQ(sent_union, Prefixed("s/", all));

  // The restore's shard is of the path below its target.
  const std::string target = Path("restored");
  Names restored;
  for (uint64_t k = 0; k < 3; ++k) {
    RunResult r = Run({"MDownloadArchive", "--vault", "v", "--dir", target, "--prefix", "s/",
                       "--shard", std::to_string(k) + "/3", "--nobar"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    Names now;
    for (const auto& e : fs::recursive_directory_iterator(target)) {
      if (e.is_regular_file()) now.insert(fs::relative(e.path(), target).string());
    }
    Names added;
    std::set_difference(now.begin(), now.end(), restored.begin(), restored.end(),
                        std::inserter(added, added.end()));
    EXPECT_EQ(added, OfShard(all, k, 3)) << k;
    restored = now;
  }
  EXPECT_EQ(restored, all);
}

// The restore takes a list of paths below its target: those listed come
// back, a listed path with no archive fails, one outside is refused.
TEST_F(ShardTest, RestoreTakesTheListedPaths) {
  const Names all = ManyFiles(6);
  ASSERT_EQ(Tree("Sync", "s/").exit_code, 0);
  const std::string target = Path("restored");
  const std::string list = WriteFile("list", "d0/f0\n" + target + "/d1/f1\nnothing/here\n");
  RunResult r = Run({"MDownloadArchive", "--vault", "v", "--dir", target, "--prefix", "s/",
                     "--files-from", list, "--nobar"});
  EXPECT_NE(r.exit_code, 0) << r.Describe();
  Names now;
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    if (e.is_regular_file()) now.insert(fs::relative(e.path(), target).string());
  }
  EXPECT_EQ(now, (Names{"d0/f0", "d1/f1"}));
  EXPECT_TRUE(Has(r, "listed " + target + "/nothing/here failed: no archive of it under the prefix s/"))
      << r.Describe();
  EXPECT_TRUE(Has(r, "1 failed")) << r.Describe();

  const std::string outside = WriteFile("outside", "/etc/passwd\n");
  r = Run({"MDownloadArchive", "--vault", "v", "--dir", target, "--prefix", "s/",
           "--files-from", outside, "--nobar"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r, "entry 1 (/etc/passwd) is outside --dir " + target)) << r.Describe();
}

TEST_F(ShardTest, BadShardsAreRefused) {
  WriteFile("data/a", "a");
  for (const char* bad : {"4/4", "1", "a/b", "0/0", "-1/4", "1/4/5", "0/2000000"}) {
    SCOPED_TRACE(bad);
    RunResult r = Tree("Sync", "s/", {"--shard", bad});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_TRUE(Has(r, std::string("invalid --shard ") + bad)) << r.Describe();
  }
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", data_ + "/a", "--archive", "a",
                     "--shard", "0/2"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r, "choose files of --dir: give --dir")) << r.Describe();
  EXPECT_TRUE(Sent().empty());
}

// Shards of one tree hold locks of their own: a live run of shard 0 keeps
// shard 0 out, not shard 1.
TEST_F(ShardTest, EachShardHasItsOwnLock) {
  const Names all = ManyFiles(8);
  lockParam lp{"v", data_, data_ + "/", "s/", "shard 0/2"};
  LiveLock held(home() + "/.ostrel/lock/" + LockFile(lp));
  RunResult r = Tree("Sync", "s/", {"--shard", "1/2"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredUnder("s/"), OfShard(all, 1, 2));
  r = Tree("Sync", "s/", {"--shard", "0/2"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(Has(r, "another process is also uploading files in this dir")) << r.Describe();
  EXPECT_EQ(StoredUnder("s/"), OfShard(all, 1, 2));
}

// --delete under a shard deletes the extras of its own shard (each name
// mapped back to its path), and leaves the other shards' alone.
TEST_F(ShardTest, DeleteUnderAShardDeletesOnlyItsOwnExtras) {
  const Names all = ManyFiles(16);
  RunResult r = Tree("Sync", "s/");
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  Names gone;
  int i = 0;
  for (const std::string& rel : all) {
    if (i++ % 2 == 0) {
      fs::remove(data_ + "/" + rel);
      gone.insert(rel);
    }
  }
  ASSERT_FALSE(OfShard(gone, 0, 2).empty());
  ASSERT_FALSE(OfShard(gone, 1, 2).empty());
  r = Tree("Sync", "s/", {"--shard", "0/2", "--delete", "--max-delete", "-1"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Deleted(), Prefixed("s/", OfShard(gone, 0, 2)));
  emulator().requests().Clear();
  r = Tree("Sync", "s/", {"--shard", "1/2", "--delete", "--max-delete", "-1"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Deleted(), Prefixed("s/", OfShard(gone, 1, 2)));
  Names left;
  std::set_difference(all.begin(), all.end(), gone.begin(), gone.end(),
                      std::inserter(left, left.end()));
  EXPECT_EQ(StoredUnder("s/"), left);
}

// GNU parallel runs four shards at once on one tree: the vault then holds
// what one run leaves, and a second round sends nothing. fpart's live mode
// hands each of its partitions to a run through --files-from.
TEST_F(ShardTest, ParallelShardsAndFpartPartitionsLeaveOneRunsVault) {
  if (std::system("command -v parallel >/dev/null && command -v fpart >/dev/null") != 0) {
    GTEST_SKIP() << "GNU parallel and fpart are not installed (scripts/setup installs them)";
  }
  const Names all = ManyFiles(40);
  RunResult one = Tree("Sync", "one/");
  ASSERT_EQ(one.exit_code, 0) << one.Describe();

  // fpart runs its hooks elsewhere: the configuration is named.
  const std::vector<std::string> sync = {OSTRELMGR_BIN, "--config", Path("config.cfg"),
                                         "Sync", "--vault", "v", "--dir", data_,
                                         "--trimpath", data_ + "/", "--nobar"};
  std::vector<std::string> args = {"-j4", "--halt", "now,fail=1"};
  args.insert(args.end(), sync.begin(), sync.end());
  for (const char* a : {"--prefix", "par/", "--shard", "{}/4", ":::", "0", "1", "2", "3"}) {
    args.push_back(a);
  }
  RunResult r = Run(args, Through("parallel"));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredUnder("par/"), StoredUnder("one/"));
  for (const std::string& rel : all) {
    EXPECT_EQ(StoredSha256("v", "par/" + rel), StoredSha256("v", "one/" + rel)) << rel;
  }
  emulator().requests().Clear();
  r = Run(args, Through("parallel"));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_TRUE(Sent().empty());

  // fpart: partitions of 7 files, each synced as it is made.
  std::string hook;
  for (const std::string& a : sync) hook += "'" + a + "' ";
  hook += "--prefix fp/ --files-from \"$FPART_PARTFILENAME\"";
  fs::create_directories(Path("parts"));
  r = Run({"-L", "-f", "7", "-o", Path("parts/part"), "-W", hook, data_},
          Through("fpart"));
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredUnder("fp/"), StoredUnder("one/")) << r.Describe();
}

}  // namespace
}  // namespace ostrel::e2e
