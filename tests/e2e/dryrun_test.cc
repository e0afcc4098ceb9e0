// --dryrun end to end: PutArchive, MputArchive (--dir and --file), Sync and
// the restore (MDownloadArchive --dir). A dry run sends nothing (the
// emulator's request log stays empty), leaves ~/.ostrel exactly as it was
// (no lock, record or index entry; not a byte of it changes), and decides
// each file as the real run then does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/term_text.h"
#include "e2e/harness.h"
#include "local/etag.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

struct Listed {
  std::vector<std::string> archives;  // sorted
  std::vector<std::string> lines;     // "would upload ..." lines, as printed
};

Listed Parse(const RunResult& r) {
  Listed l;
  const std::regex line(R"(would upload (.+) as (.+) \((\d+) bytes\))");
  for (const std::string& s : r.OutLines()) {
    std::smatch m;
    if (!std::regex_match(s, m, line)) continue;
    l.archives.push_back(m[2]);
    l.lines.push_back(s);
  }
  std::sort(l.archives.begin(), l.archives.end());
  return l;
}

class DryRunTest : public E2ETest {
 protected:
  int seeds_ = 0;  // seed files written for archives
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }

  // Every file under ~/.ostrel with its size and modification time.
  std::map<std::string, std::string> State() const {
    std::map<std::string, std::string> out;
    const fs::path dir = home() + "/.ostrel";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st;
      if (lstat(e.path().c_str(), &st) != 0) continue;
      out[e.path().string()] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
                               "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }

  // Archive names of the uploads a run completed.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& rec : emulator().requests().All()) {
      if (!rec.finished || rec.status != 200) continue;
      if (rec.kind == emu::Kind::kSinglePut || rec.kind == emu::Kind::kFinish) {
        out.push_back(rec.archive);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The dry run of `args` lists `want` (sorted archive names) with `total`
  // as its last line, and changes nothing; the real run then sends exactly
  // those names.
  void DryThenReal(const std::vector<std::string>& args, const std::vector<std::string>& want,
                   const std::string& total) {
    emulator().requests().Clear();
    const auto before = State();
    std::vector<std::string> dry_args = args;
    dry_args.push_back("--dryrun");
    RunResult dry = Run(dry_args);
    ASSERT_EQ(dry.exit_code, 0) << dry.Describe();
    // Nothing but Sync's one listing of the vault.
    EXPECT_EQ(emulator().requests().All().size(),
              emulator().requests().OfKind(emu::Kind::kList).size())
        << dry.Describe();
    EXPECT_LE(emulator().requests().All().size(), args[0] == "Sync" ? 1u : 0u);
    EXPECT_EQ(State(), before) << dry.Describe();
    const Listed listed = Parse(dry);
    EXPECT_EQ(listed.archives, want) << dry.Describe();
    ASSERT_FALSE(dry.OutLines().empty());
    EXPECT_EQ(dry.OutLines().back(), total);

    RunResult real = Run(args);
    ASSERT_EQ(real.exit_code, 0) << real.Describe();
    EXPECT_EQ(Sent(), listed.archives) << real.Describe();
  }
};

TEST_F(DryRunTest, PutArchive) {
  const std::string a = WriteFile("data/a.txt", "alpha");
  WriteFile("data/sub/b.txt", "bravo!");
  DryThenReal({"PutArchive", "--vault", "v", "--dir", Path("data"), "--trimpath", Path("data/"),
               "--prefix", "bak/"},
              {"bak/a.txt", "bak/sub/b.txt"}, "would upload 2 files (11 bytes)");
  EXPECT_EQ(Parse(Run({"PutArchive", "--vault", "v", "--dir", Path("data"), "--trimpath",
                       Path("data/"), "--prefix", "bak/", "--dryrun"}))
                .lines.front(),
            "would upload " + a + " as bak/a.txt (5 bytes)");
  DryThenReal({"PutArchive", "--vault", "v", "--file", a, "--archive", "x\\y", "--transwinsep"},
              {"x/y"}, "would upload 1 file (5 bytes)");
}

TEST_F(DryRunTest, MputArchive) {
  WriteFile("data/a.txt", "alpha");
  MakeRandomFile("data/big", BLKSIZE + 1, 2);
  // An earlier run leaves its record store under ~/.ostrel: the dry run
  // must not touch it.
  ASSERT_EQ(Run({"MputArchive", "--vault", "v", "--dir", Path("data"), "--prefix", "p/"}).exit_code, 0);
  WriteFile("data/c.txt", "charlie");
  DryThenReal({"MputArchive", "--vault", "v", "--dir", Path("data"), "--prefix", "p/"},
              {"p/a.txt", "p/big", "p/c.txt"}, "would upload 3 files (4194317 bytes)");
  DryThenReal({"MputArchive", "--vault", "v", "--file", Path("data/big"), "--archive", "one"},
              {"one"}, "would upload 1 file (4194305 bytes)");
}

TEST_F(DryRunTest, SyncListsOnlyNewAndChangedFiles) {
  WriteFile("data/a.txt", "alpha");
  WriteFile("data/b.txt", "bravo");
  WriteFile("data/sub/c.txt", "charlie");
  // Before any run there is no index: every file is new.
  DryThenReal({"Sync", "--vault", "v", "--dir", Path("data")},
              {Path("data/a.txt"), Path("data/b.txt"), Path("data/sub/c.txt")},
              "would upload 3 files (17 bytes)");
  WriteFile("data/b.txt", "BRAVO");  // changed, same size
  WriteFile("data/d.txt", "delta");  // new
  DryThenReal({"Sync", "--vault", "v", "--dir", Path("data")},
              {Path("data/b.txt"), Path("data/d.txt")}, "would upload 2 files (10 bytes)");
  // In step with the index: nothing to list.
  DryThenReal({"Sync", "--vault", "v", "--dir", Path("data")}, {}, "would upload 0 files (0 bytes)");
}

// What the real run would fail on fails the dry run the same way, before
// anything is sent.
TEST_F(DryRunTest, FailuresOfTheRealRun) {
  const std::string missing = Path("nope");
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", missing, "--archive", "a", "--dryrun"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.Out().find("[ERROR]would fail to upload [" + missing + "]: "), std::string::npos)
      << r.Describe();
  r = Run({"PutArchive", "--vault", "v", "--dir", missing, "--dryrun"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.Out(), "[ERROR]PutArchive:  stat " + missing + ": no such file or directory\n");
  r = Run({"MputArchive", "--vault", "v", "--dryrun"});  // the flag checks come first
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]must specify dir or file");
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(fs::exists(home() + "/.ostrel"));
}

// What a run decided, file by file: the archives sent (a restore: fetched),
// those that replaced another file, the files (a restore: archive names) it
// failed, the archives it deleted; and its exit status.
struct Decisions {
  std::set<std::string> sent, replaced, failed, deleted;
  int exit_code = -1;
  bool operator==(const Decisions& o) const {
    return sent == o.sent && replaced == o.replaced && failed == o.failed &&
           deleted == o.deleted && exit_code == o.exit_code;
  }
};

std::ostream& operator<<(std::ostream& os, const Decisions& d) {
  auto list = [&os](const char* what, const std::set<std::string>& s) {
    os << what << ":";
    for (const std::string& x : s) os << " [" << x << "]";
    os << "\n";
  };
  list("sent", d.sent);
  list("replaced", d.replaced);
  list("failed", d.failed);
  list("deleted", d.deleted);
  return os << "exit " << d.exit_code << "\n";
}

// Each line of `r` matching `re` (searched) gives `f` its match.
void EachMatch(const RunResult& r, const std::regex& re,
               const std::function<void(const std::smatch&)>& f) {
  for (const std::string& line : r.OutLines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) f(m);
  }
}

// A dry run's decisions, from its lines. Paths are compared as the terminal
// shows them (some lines escape them, some do not).
Decisions DryDecisions(const RunResult& r) {
  Decisions d;
  d.exit_code = r.exit_code;
  EachMatch(r, std::regex(R"(^would upload (.+) as (.+) \(\d+ bytes\)$)"),
            [&](const std::smatch& m) { d.sent.insert(TermSafe(m.str(2))); });
  EachMatch(r, std::regex(R"(^would (download|replace) (.+?) to (.+) \(\d+ bytes\)$)"),
            [&](const std::smatch& m) {
              d.sent.insert(m.str(2));
              if (m.str(1) == "replace") d.replaced.insert(m.str(2));
            });
  EachMatch(r, std::regex(R"(would fail to (?:upload|download) \[(.+?)\]: )"),
            [&](const std::smatch& m) { d.failed.insert(TermSafe(m.str(1))); });
  EachMatch(r, std::regex(R"(^would delete (.+)$)"), [&](const std::smatch& m) {
    if (!std::regex_match(m.str(1), std::regex(R"(\d+ archives?)"))) d.deleted.insert(m.str(1));
  });
  return d;
}

class DryRunAgreementTest : public DryRunTest {
 protected:
  // A real run's decisions: what went to the service, and its lines.
  Decisions RealDecisions(const RunResult& r) {
    Decisions d;
    d.exit_code = r.exit_code;
    for (const std::string& a : Sent()) d.sent.insert(TermSafe(a));
    for (const auto& rec : emulator().requests().OfKind(emu::Kind::kDelete)) {
      if (rec.finished && rec.status / 100 == 2) d.deleted.insert(rec.archive);
    }
    EachMatch(r,
              std::regex(R"(Download archive \[v:(.+?)\] to \[.+\] success(, replacing)?)"),
              [&](const std::smatch& m) {
                d.sent.insert(m.str(1));
                if (m[2].matched) d.replaced.insert(m.str(1));
              });
    const char* const failures[] = {
        R"(local file \[(.+?)\] faile, reason)",     // PutArchive, MputArchive
        R"(sync (?:refused|check) \[(.+?)\] as \[)",  // Sync's checks
        R"(^\S*mput \[(.+?)\] as \[.*\] failed err=)",  // Sync's uploads
        R"(listed (.+) failed: )",                    // a list's entries
        R"(refused archive name \[(.+?)\]: )",        // the restore
        R"(Download archive \[v:(.+?)\] to \[.+\] failed: )",
    };
    for (const char* f : failures) {
      EachMatch(r, std::regex(f), [&](const std::smatch& m) { d.failed.insert(TermSafe(m.str(1))); });
    }
    return d;
  }
};

// Hostile and awkward trees and listings, each judged by the dry run and
// then by the real run of every command it fits: the dry run sends, fails,
// replaces and deletes exactly what the real run then does, file by file.
TEST_F(DryRunAgreementTest, DecidesEveryFileAsTheRealRun) {
  enum Commands { kUploads = 1, kSync = 2, kRestore = 4 };
  struct Case {
    const char* name;
    int commands;
    // Makes the tree `dir` (uploads) or the target `dir` and the archives
    // under `prefix` (the restore).
    std::function<void(const std::string& dir, const std::string& prefix)> make;
    std::vector<std::string> extra = {};  // beyond --dir, --trimpath and --prefix
    bool sync_delete = true;         // Sync with --delete
    int exit_code = 0;
  };
  auto files = [this](const std::string& dir, const std::vector<std::string>& rel) {
    for (const std::string& f : rel) WriteFile(dir + "/" + f, "content of " + f);
  };
  auto store = [this](const std::string& name, const std::string& content) {
    const std::string seed = WriteFile("seeds/" + std::to_string(seeds_++), content);
    ASSERT_TRUE(emulator().StoreArchive("v", name, seed).ok()) << name;
  };
  const std::string list = Path("list");
  const std::vector<Case> cases = {
      {"awkward names and an empty file", kUploads | kSync,
       [&](const std::string& dir, const std::string&) {
         files(dir, {"a", "sub/deep/b", "sp ace", "tab\there", "-dash", "100%s%n", "back\\slash",
                     "\xc3\xbcn\xc3\xaf"});
         WriteFile(dir + "/empty", "");
       }},
      {"base names that collide", kUploads | kSync,
       [&](const std::string& dir, const std::string&) { files(dir, {"x/a", "y/a", "b"}); },
       {"--trimpath="}, /*sync_delete=*/false, 1},
      {"links not followed, a dangling link, a FIFO", kUploads | kSync,
       [&](const std::string& dir, const std::string&) {
         files(dir, {"a", "sub/b"});
         fs::create_symlink(dir + "/a", dir + "/link");
         fs::create_symlink(dir + "/nowhere", dir + "/dangling");
         ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
       }},
      {"links followed: one file by two names, a directory twice", kUploads | kSync,
       [&](const std::string& dir, const std::string&) {
         files(dir, {"a", "sub/b"});
         fs::create_symlink(dir + "/a", dir + "/link");
         fs::create_symlink(dir + "/sub", dir + "/sublink");
       },
       {"--followsym"}},
      {"a name that is not UTF-8", kUploads | kSync,
       [&](const std::string& dir, const std::string&) { files(dir, {"ok", "caf\xe9"}); },
       {}, true, 1},
      {"include and exclude rules", kUploads | kSync,
       [&](const std::string& dir, const std::string&) {
         files(dir, {"a.log", "a.txt", "tmp/x", "keep/y.log", "keep/z"});
       },
       {"--include", "keep/*.log", "--exclude", "*.log", "--exclude", "tmp/"}},
      {"one shard of two", kUploads | kSync,
       [&](const std::string& dir, const std::string&) {
         files(dir, {"f1", "f2", "f3", "d/f4", "d/f5", "d/f6"});
       },
       {"--shard", "1/2"}},
      {"a list with a missing entry", kUploads | kSync,
       [&, list](const std::string& dir, const std::string&) {
         files(dir, {"a", "b"});
         WriteFile(list, dir + "/a\n" + dir + "/gone\n");
       },
       {"--files-from", list}, /*sync_delete=*/false, 1},
      {"up to date, changed, and an archive the index vouches for replaced", kSync,
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"same", "changed", "sub/swapped"});
         ASSERT_EQ(Run({"Sync", "--vault", "v", "--dir", dir, "--trimpath", dir + "/", "--prefix",
                        prefix})
                       .exit_code,
                   0);
         WriteFile(dir + "/changed", "other content");
         store(prefix + "sub/swapped", "not what the index says");
         store(prefix + "gone", "an archive with no file");
       }},
      {"extras beyond half the name space", kSync,
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"a"});
         for (const char* g : {"g1", "g2"}) store(prefix + g, g);
       },
       {}, true, 1},
      {"extras after a failed file", kSync,
       [&](const std::string& dir, const std::string& prefix) {
         files(dir, {"a", "b", "caf\xe9"});
         store(prefix + "gone", "gone");
       },
       {}, true, 1},
      {"a walk that finds nothing", kSync,
       [&](const std::string& dir, const std::string& prefix) {
         fs::create_directories(dir);
         store(prefix + "a", "a");
       },
       {}, true, 1},
      {"hostile archive names and what is in their way", kRestore,
       [&](const std::string& dir, const std::string& prefix) {
         for (const char* n : {"a//b", "a/b", "x/../y", "x/./z", ".t.ostrel-part", "adir", "rep",
                               "same", "new/deep/f", "sp ace"}) {
           store(prefix + n, std::string("archive ") + n);
         }
         fs::create_directories(dir + "/adir");
         WriteFile(dir + "/rep", "an older file");
         WriteFile(dir + "/same", "archive same");
       },
       {}, true, 1},
      {"exclude rules and a shard", kRestore,
       [&](const std::string&, const std::string& prefix) {
         for (const char* n : {"skip1", "skip2", "k1", "k2", "d/k3", "d/k4", "d/skip3"}) {
           store(prefix + n, n);
         }
       },
       {"--exclude", "skip*", "--shard", "0/2"}},
      {"a target not made yet", kRestore,
       [&](const std::string&, const std::string& prefix) {
         for (const char* n : {"a", "b/c"}) store(prefix + n, n);
       },
       {"--dir", Path("later/target")}},  // the last --dir counts
  };
  struct Cmd {
    int kind;
    std::string name;
  };
  const Cmd cmds[] = {{kUploads, "PutArchive"}, {kUploads, "MputArchive"}, {kSync, "Sync"},
                      {kRestore, "MDownloadArchive"}};
  int n = 0;
  for (const Case& c : cases) {
    for (const Cmd& cmd : cmds) {
      if ((c.commands & cmd.kind) == 0) continue;
      SCOPED_TRACE(cmd.name + ": " + c.name);
      const std::string dir = Path("t" + std::to_string(n));
      const std::string prefix = "c" + std::to_string(n++) + "/";
      c.make(dir, prefix);
      std::vector<std::string> args = {cmd.name, "--vault", "v", "--nobar", "--dir", dir};
      if (cmd.kind == kRestore) {
        args.insert(args.end(), {"--prefix", prefix});
      } else {
        args.insert(args.end(), {"--trimpath", dir + "/", "--prefix", prefix});
      }
      if (cmd.kind == kSync && c.sync_delete) args.push_back("--delete");
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      emulator().requests().Clear();
      const auto before = State();
      std::vector<std::string> dry_args = args;
      dry_args.push_back("--dryrun");
      const RunResult dry = Run(dry_args);
      EXPECT_EQ(State(), before) << dry.Describe();
      EXPECT_EQ(emulator().requests().All().size(),
                emulator().requests().OfKind(emu::Kind::kList).size())
          << dry.Describe();
      emulator().requests().Clear();
      const RunResult real = Run(args);
      const Decisions would = DryDecisions(dry), did = RealDecisions(real);
      EXPECT_EQ(would, did) << dry.Describe() << real.Describe();
      EXPECT_EQ(did.exit_code, c.exit_code) << real.Describe();
      EXPECT_FALSE(did.sent.empty() && did.failed.empty() && did.deleted.empty() &&
                   c.exit_code == 0)
          << "the case decides nothing\n" << real.Describe();
    }
  }
}

}  // namespace
}  // namespace ostrel::e2e
