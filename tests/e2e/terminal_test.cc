// The live status line end to end: the built tool against the emulator with
// its standard output on a real pseudo-terminal. Every request the status
// line watches is held 200 ms by the emulator, so the run lasts long enough
// for many redraws on any machine.
//
// For each command: on the terminal the status line appears, moves, ends at
// 100% with every log line whole above it; with --nobar on the terminal,
// and through a pipe, there is no status line and the lines are those of the
// run on the terminal less its status line (the same lines, whatever order
// the concurrent files finished in; upload ids, which differ per run,
// masked; the closing summary cut before its timing).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "local/etag.h"
#include "term_screen.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;

// A line drawn by the status line: it starts with a right-aligned percentage.
bool IsStatusLine(const std::string& line) {
  return std::regex_search(line, std::regex(R"(^ {0,2}\d{1,3}%  )"));
}

// The percentages of the status lines drawn in `raw` whose totals were final
// (no "+"), in the order drawn.
std::vector<int> FinalPercents(const std::string& raw) {
  std::vector<int> out;
  const std::regex frame(R"([\r\n]( {0,2}\d{1,3})%  ([^\r\n\x1b]*))");
  for (auto it = std::sregex_iterator(raw.begin(), raw.end(), frame); it != std::sregex_iterator();
       ++it) {
    if ((*it)[2].str().find('+') != std::string::npos) continue;
    out.push_back(std::stoi((*it)[1].str()));
  }
  return out;
}

// A run's lines in a form two runs share: without the log prefix, upload ids
// masked, the summary cut before its timing; sorted.
std::vector<std::string> Comparable(std::vector<std::string> lines) {
  const std::regex id("[0-9a-f]{32}");
  for (std::string& l : lines) {
    l = std::regex_replace(E2ETest::StripLogPrefix(l), id, "<id>");
    if (l.rfind("[INFO]summary: ", 0) == 0) l = l.substr(0, l.find(" in "));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

class StatusLineTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    WriteConfig("v", "config.cfg", R"({"threads": 2})");  // two files at a time
  }

  // Holds every request of kind `k` for 200 ms.
  void Slow(emu::Kind k) {
    emu::Fault f;
    f.kind = k;
    f.action = emu::Fault::Action::kStall;
    f.stall = std::chrono::milliseconds(200);
    f.count = -1;
    emulator().faults().Add(f);
  }

  // A run with nothing left from an earlier one (no resume record, no sync
  // index), so that every run does the same work.
  RunResult Fresh(const std::vector<std::string>& args, int pty_columns) {
    std::error_code ec;
    fs::remove_all(home() + "/.ostrel", ec);
    RunOptions o;
    o.pty_columns = pty_columns;
    return Run(args, o);
  }

  // The three runs and what they must show. `files`: the status line's file
  // counts ("7/7 files  0 failed"), empty for a single transfer.
  void Check(const std::vector<std::string>& args, const std::string& files) {
    RunResult bar = Fresh(args, 120);
    ASSERT_EQ(bar.exit_code, 0) << bar.Describe();
    testing::TermScreen screen;
    screen.Feed(bar.out);
    EXPECT_EQ(screen.unexpected(), 0) << bar.out;

    // The status line moved: several percentages, never back, up to 100.
    const std::vector<int> pcts = FinalPercents(bar.out);
    ASSERT_FALSE(pcts.empty()) << bar.out;
    EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end())) << bar.out;
    EXPECT_GE(std::set<int>(pcts.begin(), pcts.end()).size(), 3u) << bar.out;
    EXPECT_EQ(pcts.back(), 100);

    // On the screen: one status line, at 100%, below every log line; the
    // rest are whole lines.
    std::vector<std::string> lines = screen.Lines();
    auto status = std::find_if(lines.begin(), lines.end(), IsStatusLine);
    ASSERT_NE(status, lines.end()) << bar.out;
    EXPECT_EQ(status->rfind("100%  ", 0), 0u) << *status;
    if (!files.empty()) {
      EXPECT_NE(status->find("  " + files), std::string::npos) << *status;
    }
    for (auto it = lines.begin(); it != status; ++it) {
      EXPECT_NE(StripLogPrefix(*it), *it) << "not a whole log line above the status line: " << *it;
    }
    lines.erase(status);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), IsStatusLine), 0) << bar.out;

    // --nobar on the terminal, and a pipe: no status line, the same lines.
    RunResult nobar = Fresh([&] {
      std::vector<std::string> a = args;
      a.push_back("--nobar");
      return a;
    }(), 120);
    ASSERT_EQ(nobar.exit_code, 0) << nobar.Describe();
    std::string text = std::regex_replace(nobar.out, std::regex("\r\n"), "\n");
    EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << nobar.out;
    EXPECT_EQ(Comparable(SplitLines(text)), Comparable(lines));

    RunResult pipe = Fresh(args, 0);
    ASSERT_EQ(pipe.exit_code, 0) << pipe.Describe();
    EXPECT_EQ(pipe.out.find_first_of("\r\x1b"), std::string::npos) << pipe.out;
    EXPECT_EQ(Comparable(SplitLines(pipe.out)), Comparable(lines));
  }

  // Seven files, one of three blocks.
  void MakeTree() {
    for (int i = 0; i < 6; ++i) MakeRandomFile("data/f" + std::to_string(i), 1500000, i + 1);
    MakeRandomFile("data/sub/big", 2 * BLKSIZE + 5000, 9);
  }
};

TEST_F(StatusLineTest, MputArchiveDirectory) {
  MakeTree();
  Slow(emu::Kind::kPart);
  Check({"MputArchive", "--vault", "v", "--dir", Path("data")}, "7/7 files  0 failed");
}

TEST_F(StatusLineTest, PutArchiveDirectory) {
  MakeTree();
  Slow(emu::Kind::kSinglePut);
  Check({"PutArchive", "--vault", "v", "--dir", Path("data")}, "7/7 files  0 failed");
}

TEST_F(StatusLineTest, Sync) {
  MakeTree();
  Slow(emu::Kind::kPart);
  Check({"Sync", "--vault", "v", "--dir", Path("data")}, "7/7 files  0 failed");
}

TEST_F(StatusLineTest, MputArchiveFile) {
  const std::string f = MakeRandomFile("big", 5 * BLKSIZE, 3);
  Slow(emu::Kind::kPart);
  Check({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads", "1"}, "");
}

TEST_F(StatusLineTest, MDownloadArchive) {
  const std::string f = MakeRandomFile("src", 5 * BLKSIZE, 4);
  ASSERT_TRUE(emulator().StoreArchive("v", "a", f).ok());
  Slow(emu::Kind::kBlockDownload);
  Check({"MDownloadArchive", "--vault", "v", "--archive", "a", "--saveas", Path("out"), "--threads",
         "1"},
        "");
  EXPECT_EQ(FileSha256(Path("out")), FileSha256(f));
}

// A block that fails half-way makes the attempt start over: the bytes sent
// again are not counted twice, so no line shows more than the file.
TEST_F(StatusLineTest, AttemptThatStartsOverCountsEachByteOnce) {
  const std::string f = MakeRandomFile("big", 5 * BLKSIZE, 5);
  emu::Fault fail;  // planned before the stalls, so that it applies first
  fail.kind = emu::Kind::kPart;
  fail.part = 3;
  fail.action = emu::Fault::Action::kDrop;  // after half the block: sent again
  fail.after_bytes = BLKSIZE / 2;
  emulator().faults().Add(fail);
  Slow(emu::Kind::kPart);
  RunOptions o;
  o.pty_columns = 120;
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads", "2"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  testing::TermScreen screen;
  screen.Feed(r.out);
  const std::vector<std::string> lines = screen.Lines();
  auto status = std::find_if(lines.begin(), lines.end(), IsStatusLine);
  ASSERT_NE(status, lines.end()) << r.out;
  EXPECT_EQ(status->rfind("100%  20.0 MiB/20.0 MiB  ", 0), 0u) << *status;
  // No line drawn on the way showed more than the file.
  const std::regex done(R"(%  (\d+\.\d) MiB/20\.0 MiB)");
  int frames = 0;
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), done); it != std::sregex_iterator();
       ++it, ++frames) {
    EXPECT_LE(std::stod((*it)[1].str()), 20.0) << (*it)[0].str();
  }
  EXPECT_GT(frames, 0) << r.out;
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  EXPECT_EQ(emulator().requests().Count([](const emu::RequestRecord& rec) {
    return rec.kind == emu::Kind::kPart && !rec.fault.empty() && rec.fault != "stall";
  }), 1);  // the drop did happen
}

// An interrupt leaves the status line as it was and the terminal on a fresh
// line for the shell's prompt.
TEST_F(StatusLineTest, InterruptLeavesTheLineAndAFreshLine) {
  MakeTree();
  Slow(emu::Kind::kPart);
  RunOptions o;
  o.pty_columns = 120;
  o.interrupt_when = AfterFinished(emu::Kind::kPart, 2);
  RunResult r = Run({"MputArchive", "--vault", "v", "--dir", Path("data")}, o);
  ASSERT_TRUE(r.interrupted) << r.Describe();
  EXPECT_EQ(r.exit_code, 255) << r.Describe();
  testing::TermScreen screen;
  screen.Feed(r.out);
  ASSERT_FALSE(screen.Lines().empty());
  EXPECT_TRUE(IsStatusLine(screen.Lines().back())) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "\r\n") << r.out;
}

}  // namespace
}  // namespace ostrel::e2e
