// --dryrun end to end: PutArchive, MputArchive (--dir and --file) and Sync.
// A dry run sends nothing (the emulator's request log stays empty), leaves
// ~/.ostrel exactly as it was (no lock, record or index entry; not a byte of
// it changes), and lists the names that a real run then sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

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
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    WriteConfig("v");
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

}  // namespace
}  // namespace ostrel::e2e
