// The directory commands (PutArchive and MputArchive --dir, Sync) never
// lose the last good copy by accident: the top directory is the one the
// user named (a link to a directory is that directory; anything else is an
// error before anything is sent or deleted); Sync --delete deletes nothing
// after a walk that found nothing, nor more than half of its name space
// unless --max-delete says so; two files of one archive name fail the run;
// hard links keep their names; and a dry run decides as the run does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;
using emu::Kind;

class TreeRunTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
    data_ = Path("data");
  }

  // `command` over `dir` with names "<prefix>" + the path below `dir`.
  RunResult Tree(const std::string& command, const std::string& dir, const std::string& prefix,
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {command, "--vault", "v", "--dir", dir, "--trimpath",
                                     dir + "/", "--prefix", prefix};
    if (command == "MputArchive" || command == "PutArchive") args.push_back("--nobar");
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  Names Stored() {
    Names n = emulator().ArchiveNames("v");
    std::sort(n.begin(), n.end());
    return n;
  }
  Names StoredUnder(const std::string& prefix) {
    Names out;
    for (const std::string& n : Stored()) {
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
  // Archives completed since the last Clear, and deleted.
  std::set<std::string> Sent() {
    std::set<std::string> out;
    for (const auto& rec : emulator().requests().All()) {
      if (rec.finished && rec.status == 200 &&
          (rec.kind == Kind::kFinish || rec.kind == Kind::kSinglePut)) {
        out.insert(rec.archive);
      }
    }
    return out;
  }
  std::set<std::string> Deleted() {
    std::set<std::string> out;
    for (const auto& rec : emulator().requests().OfKind(Kind::kDelete)) out.insert(rec.archive);
    return out;
  }
  // What a dry run's lines say it would send and delete.
  static std::set<std::string> Would(const RunResult& r, const std::string& verb) {
    std::set<std::string> out;
    std::istringstream in(r.Out());
    const std::string upload = "would upload ", del = "would delete ";
    for (std::string line; std::getline(in, line);) {
      if (verb == "upload" && line.rfind(upload, 0) == 0) {
        const size_t as = line.rfind(" as ");
        const size_t paren = line.rfind(" (");
        if (as != std::string::npos && paren != std::string::npos && paren > as) {
          out.insert(line.substr(as + 4, paren - as - 4));
        }
      } else if (verb == "delete" && line.rfind(del, 0) == 0 &&
                 line.find(' ', del.size()) == std::string::npos) {
        out.insert(line.substr(del.size()));
      }
    }
    return out;
  }
  void FourFiles(const std::string& dir) {
    for (const char* f : {"a", "b", "sub/c", "sub/d"}) WriteFile(dir + "/" + f, f);
  }

  std::string data_;
};

const char* const kCommands[] = {"PutArchive", "MputArchive", "Sync"};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A data directory moved to another disk and linked back is still the
// directory: every command walks it under the name given, and Sync --delete
// deletes nothing that is there.
TEST_F(TreeRunTest, LinkedTopDirectoryIsTheDirectoryItNames) {
  FourFiles("data");
  ASSERT_EQ(Tree("Sync", data_, "bak/").exit_code, 0);
  const Names before = Stored();
  ASSERT_EQ(before.size(), 4u);

  fs::create_directories(Path("disk2"));
  fs::rename(data_, Path("disk2/data"));
  fs::create_symlink(Path("disk2/data"), data_);
  emulator().requests().Clear();
  RunResult r = Tree("Sync", data_, "bak/", {"--delete"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored(), before);
  EXPECT_TRUE(Deleted().empty());
  EXPECT_TRUE(Sent().empty()) << "the files are up to date";

  for (const std::string cmd : {"PutArchive", "MputArchive"}) {
    const std::string prefix = cmd + "/";
    r = Tree(cmd, data_, prefix);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredUnder(prefix), (Names{prefix + "a", prefix + "b", prefix + "sub/c",
                                          prefix + "sub/d"}))
        << cmd;
  }
  // The restore into a target that is such a link writes into the directory.
  fs::create_directories(Path("disk2/restored"));
  fs::create_symlink(Path("disk2/restored"), Path("restored"));
  r = Run({"MDownloadArchive", "--vault", "v", "--dir", Path("restored"), "--prefix", "bak/"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("disk2/restored/sub/c")), Sha256("sub/c"));
}

// A --dir that is not a directory after following links: an error naming
// it on every command and its dry run, before any request; the vault keeps
// every archive.
TEST_F(TreeRunTest, TopThatIsNoDirectoryFailsBeforeAnything) {
  FourFiles("data");
  ASSERT_EQ(Tree("Sync", data_, "bak/").exit_code, 0);
  const Names before = Stored();
  const std::string dangling = Path("dangling"), file = WriteFile("plain", "x");
  fs::create_symlink(Path("nowhere"), dangling);
  struct Case {
    std::string dir;
    std::string why;
  };
  const Case cases[] = {
      {dangling, "stat " + dangling + ": no such file or directory"},
      {file, file + " is not a directory"},
  };
  for (const Case& c : cases) {
    for (const std::string cmd : kCommands) {
      for (const bool dry : {false, true}) {
        SCOPED_TRACE(cmd + " " + c.dir + (dry ? " --dryrun" : ""));
        std::vector<std::string> extra;
        if (cmd == "Sync") extra = {"--delete", "--max-delete", "-1"};
        if (dry) extra.push_back("--dryrun");
        emulator().requests().Clear();
        RunResult r = Tree(cmd, c.dir, "bak/", extra);
        EXPECT_EQ(r.exit_code, 1) << r.Describe();
        EXPECT_TRUE(HasLine(r, "[ERROR]" + cmd + ":  " + c.why)) << r.Describe();
        EXPECT_TRUE(emulator().requests().All().empty());
        EXPECT_EQ(Stored(), before);
      }
    }
  }
}

// An emptied directory, or a mount point whose disk is not mounted (an
// empty directory where the tree was): --delete deletes nothing, even with
// no limit, and the run fails naming the count; the dry run says the same.
TEST_F(TreeRunTest, DeleteKeepsTheVaultAfterAWalkThatFoundNothing) {
  FourFiles("data");
  ASSERT_EQ(Tree("Sync", data_, "bak/").exit_code, 0);
  const Names before = Stored();
  const std::function<void()> empties[] = {
      [&] {
        for (const auto& e : fs::directory_iterator(data_)) fs::remove_all(e.path());
      },
      [&] {
        fs::rename(data_, Path("elsewhere"));
        fs::create_directory(data_);
      },
  };
  for (const auto& empty : empties) {
    empty();
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--delete"},
          std::vector<std::string>{"--delete", "--max-delete", "-1"},
          std::vector<std::string>{"--delete", "--max-delete", "-1", "--dryrun"}}) {
      emulator().requests().Clear();
      RunResult r = Tree("Sync", data_, "bak/", extra);
      EXPECT_EQ(r.exit_code, 1) << r.Describe();
      EXPECT_TRUE(HasLine(r, "[ERROR]refusing to delete 4 archives with no local file: the walk "
                             "of " + data_ + " found no entry at all (an empty directory, or a "
                             "disk not mounted?); --delete deletes nothing after such a walk"))
          << r.Describe();
      EXPECT_TRUE(Deleted().empty());
      EXPECT_FALSE(Has(r, "would delete"));
      EXPECT_EQ(Stored(), before);
    }
    fs::remove_all(data_);
    FourFiles("data");
  }
}

// More than half of the name space to delete needs --max-delete that many
// (or -1); the dry run refuses as the run does.
TEST_F(TreeRunTest, DeletingMoreThanHalfNeedsMaxDelete) {
  FourFiles("data");
  ASSERT_EQ(Tree("Sync", data_, "bak/").exit_code, 0);
  for (const char* f : {"b", "sub/c", "sub/d"}) fs::remove(data_ + "/" + f);
  const std::string refused =
      "[ERROR]refusing to delete 3 of the 4 archives under bak/ with no local file: more than "
      "half of them; --max-delete 3 allows it";
  for (const bool dry : {true, false}) {
    emulator().requests().Clear();
    RunResult r = Tree("Sync", data_, "bak/", dry ? Names{"--delete", "--dryrun"} : Names{"--delete"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(HasLine(r, refused)) << r.Describe();
    EXPECT_TRUE(Deleted().empty());
  }
  EXPECT_EQ(Stored().size(), 4u);

  RunResult r = Tree("Sync", data_, "bak/", {"--delete", "--max-delete", "-1", "--dryrun"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Would(r, "delete"), (std::set<std::string>{"bak/b", "bak/sub/c", "bak/sub/d"}));
  r = Tree("Sync", data_, "bak/", {"--delete", "--max-delete", "-1"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(Stored(), Names{"bak/a"});
}

// --delete with names that do not map back to paths is refused before
// anything runs; an excluded path's archive is never deleted.
TEST_F(TreeRunTest, DeleteNeedsNamesThatMapBackAndSparesExcludedPaths) {
  WriteFile("data/keep-out/archive-me-once.txt", "once");
  WriteFile("data/a.txt", "a");
  emulator().requests().Clear();
  RunResult r = Run({"Sync", "--vault", "v", "--dir", data_, "--prefix", "p/", "--delete"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.OutLines().at(0),
            "[ERROR]--delete needs archive names that map back to paths: with --prefix alone the "
            "names keep only the base names; give --trimpath " + data_ + "/ as well");
  EXPECT_TRUE(emulator().requests().All().empty());

  // Each naming that maps back: the prefix with a trim path, the path itself.
  struct Naming {
    std::vector<std::string> args;
    std::string kept;  // the excluded file's archive
  };
  const Naming namings[] = {
      {{"--trimpath", data_ + "/", "--prefix", "p/"}, "p/keep-out/archive-me-once.txt"},
      {{}, data_ + "/keep-out/archive-me-once.txt"},
  };
  for (const Naming& n : namings) {
    std::vector<std::string> args = {"Sync", "--vault", "v", "--dir", data_};
    args.insert(args.end(), n.args.begin(), n.args.end());
    ASSERT_EQ(Run(args).exit_code, 0);
    ASSERT_NE(StoredSha256("v", n.kept).rfind("error", 0), 0u);
    args.insert(args.end(), {"--delete", "--max-delete", "-1", "--exclude", "/keep-out/"});
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredSha256("v", n.kept), Sha256("once")) << "an excluded path is not deleted";
  }
}

// Two files that the naming gives one archive name: the second fails,
// named with the first and the way out, shown under -q, and the run exits
// 1; hard links under --followsym keep their own names, while a link to a
// file walked too is that one file.
TEST_F(TreeRunTest, CollidingNamesFailAndHardLinksKeepTheirNames) {
  WriteFile("data/x/a.txt", "x");
  WriteFile("data/y/a.txt", "y");
  WriteFile("data/b.txt", "b");
  int n = 0;
  for (const std::string cmd : kCommands) {
    const std::string prefix = "flat" + std::to_string(n++) + "/";
    RunResult r = Run({"-q", cmd, "--vault", "v", "--dir", data_, "--prefix", prefix, "--json"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r.err, "archive [" + prefix + "a.txt] is the name of " + data_ +
                           "/x/a.txt already: two files cannot share one archive; --trimpath " +
                           data_ + "/ keeps the directories below " + data_ + "/ in the names"))
        << cmd << "\n" << r.Describe();
    EXPECT_TRUE(Has(r.err, data_ + "/y/a.txt")) << r.Describe();
    EXPECT_EQ(StoredUnder(prefix), (Names{prefix + "a.txt", prefix + "b.txt"}));
    EXPECT_EQ(StoredSha256("v", prefix + "a.txt"), Sha256("x"));
    const nlohmann::json summary = nlohmann::json::parse(r.OutLines().back());
    EXPECT_EQ(summary.value("failed", -1), 1) << r.out;
    EXPECT_EQ(summary.value("sent", -1), 2) << r.out;
  }

  const std::string links = Path("links");
  WriteFile("links/a", "linked");
  ASSERT_EQ(link((links + "/a").c_str(), (links + "/h").c_str()), 0);
  fs::create_symlink(links + "/a", links + "/s");
  for (const std::string cmd : kCommands) {
    const std::string prefix = "hl" + std::to_string(n++) + "/";
    RunResult r = Tree(cmd, links, prefix, {"--followsym"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredUnder(prefix), (Names{prefix + "a", prefix + "h"})) << cmd;
  }
}

// Sync's option rules, checked before any walk, listing or hash: --threads
// as every command has it, --max-delete -1 or more.
TEST_F(TreeRunTest, SyncOptionsRefusedBeforeAnyWork) {
  FourFiles("data");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--threads", "0"}, "invalid --threads 0: must be between 1 and 999"},
      {{"--threads", "1000"}, "invalid --threads 1000: must be between 1 and 999"},
      {{"--threads", "5000"}, "invalid --threads 5000: must be between 1 and 999"},
      {{"--threads", "-1", "--dryrun"}, "invalid --threads -1: must be between 1 and 999"},
      {{"--max-delete", "-2", "--delete"},
       "invalid --max-delete -2: must be -1 (no limit) or 0 or more"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"Sync", "--vault", "v", "--dir", data_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(r.OutLines().at(0), "[ERROR]" + c.error);
  }
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(fs::exists(home() + "/.ostrel/sync"));
}

// On awkward trees the dry run and the run decide alike: the same exit
// status, the files it would send are those sent, the archives it would
// delete those deleted.
TEST_F(TreeRunTest, DryRunAgreesWithTheRun) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& prefix)> make;
    std::vector<std::string> extra;  // beyond --trimpath dir/ --prefix prefix
    bool sync_only;
    int exit_code;
  };
  auto files = [this](const std::string& dir, Names rel) {
    for (const std::string& f : rel) WriteFile(dir + "/" + f, f);
  };
  const Case cases[] = {
      {"collision",
       [&](const std::string& dir, const std::string&) { files(dir, {"x/a", "y/a", "b"}); },
       {"--trimpath="},  // the prefix alone: base names
       false, 1},
      {"links and a FIFO",
       [&](const std::string& dir, const std::string&) {
         files(dir, {"a", "sub/b"});
         fs::create_symlink(dir + "/a", dir + "/link");
         fs::create_symlink(dir + "/nowhere", dir + "/dangling");
         ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
       },
       {}, false, 0},
      {"a name that is not UTF-8",
       [&](const std::string& dir, const std::string&) { files(dir, {"ok", "caf\xe9"}); },
       {}, false, 1},
      {"up to date and changed",
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"same", "changed", "sub/same"});
         ASSERT_EQ(Tree("Sync", dir, prefix).exit_code, 0);
         WriteFile(dir + "/changed", "other content");
       },
       {}, true, 0},
      {"extras with --delete",
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"a", "b", "c"});
         ASSERT_TRUE(emulator().StoreArchive("v", prefix + "a", dir + "/a").ok());
         ASSERT_TRUE(emulator().StoreArchive("v", prefix + "gone", dir + "/a").ok());
       },
       {"--delete"}, true, 0},
      {"extras beyond the guard",
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"a"});
         for (const char* g : {"a", "g1", "g2"}) {
           ASSERT_TRUE(emulator().StoreArchive("v", prefix + g, dir + "/a").ok());
         }
       },
       {"--delete"}, true, 1},
      {"extras after a failed file",
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"a", "b"});
         WriteFile(dir + "/caf\xe9", "x");
         ASSERT_TRUE(emulator().StoreArchive("v", prefix + "gone", dir + "/a").ok());
       },
       {"--delete"}, true, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const std::string cmd : {"MputArchive", "Sync"}) {
      if (c.sync_only && cmd != "Sync") continue;
      SCOPED_TRACE(cmd + ": " + c.name);
      const std::string dir = Path("tree" + std::to_string(n));
      const std::string prefix = "c" + std::to_string(n++) + "/";
      c.make(dir, prefix);
      std::vector<std::string> extra = c.extra;
      extra.push_back("--dryrun");
      emulator().requests().Clear();
      const RunResult dry = Tree(cmd, dir, prefix, extra);
      EXPECT_TRUE(Sent().empty() && Deleted().empty());
      extra.pop_back();
      emulator().requests().Clear();
      const RunResult real = Tree(cmd, dir, prefix, extra);
      EXPECT_EQ(dry.exit_code, c.exit_code) << dry.Describe();
      EXPECT_EQ(real.exit_code, c.exit_code) << real.Describe();
      EXPECT_EQ(Would(dry, "upload"), Sent()) << dry.Describe() << real.Describe();
      EXPECT_EQ(Would(dry, "delete"), Deleted()) << dry.Describe() << real.Describe();
    }
  }
}

// The JSON summary counts what the walk skipped: links not followed, a FIFO.
TEST_F(TreeRunTest, JsonSummaryCountsSkippedEntries) {
  WriteFile("data/a", "a");
  fs::create_symlink(data_ + "/a", data_ + "/link");
  ASSERT_EQ(mkfifo((data_ + "/fifo").c_str(), 0600), 0);
  int n = 0;
  for (const std::string cmd : kCommands) {
    RunResult r = Tree(cmd, data_, "j" + std::to_string(n++) + "/", {"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    const nlohmann::json summary = nlohmann::json::parse(r.OutLines().back());
    EXPECT_EQ(summary.value("skipped", -1), 2) << cmd << ": " << r.out;
    EXPECT_EQ(summary.value("sent", -1), 1) << cmd << ": " << r.out;
  }
}

}  // namespace
}  // namespace ostrel::e2e
