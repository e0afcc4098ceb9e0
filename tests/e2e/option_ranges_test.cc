// The rules the option rows carry, end to end. The range of every integer
// option that has one: a value below or above it is refused with the option
// row's text before any request is sent or any state is made, and a value
// that is not a number is refused by the option parser. Required options:
// one left out is refused with its row's text. One rule has one text
// wherever it stands (--threads of every directory run); where two commands
// word a rule differently each keeps its own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

namespace fs = std::filesystem;

class OptionRangesTest : public ostrel::e2e::E2ETest {};

const std::string kThreads = "must be between 1 and 999";

TEST_F(OptionRangesTest, ValuesOutsideARangeAreRefusedWithTheRowsText) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  WriteConfig("v");
  const std::string data = Path("data");
  WriteFile("data/a", "a");
  const std::string out = Path("out");
  const std::string save = Path("saved");

  const std::vector<std::string> mput = {"MputArchive", "--vault", "v", "--dir", data};
  const std::vector<std::string> sync = {"Sync", "--vault", "v", "--dir", data};
  const std::vector<std::string> restore = {"MDownloadArchive", "--vault", "v", "--dir", out};
  const std::vector<std::string> mdownload = {"MDownloadArchive", "--vault", "v", "--archive",
                                              "a", "--saveas", save};
  const std::vector<std::string> download = {"DownloadArchive", "--vault", "v", "--archive",
                                             "a", "--saveas", save};
  const std::vector<std::string> list = {"GetArchiveList", "--vault", "v"};
  const std::vector<std::string> forget = {"ForgetSnapshot", "--vault", "v"};
  struct Case {
    std::vector<std::string> base;
    std::string option;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {mput, "--threads", "0", "invalid --threads 0: " + kThreads},
      {mput, "--threads", "1000", "invalid --threads 1000: " + kThreads},
      {sync, "--threads", "0", "invalid --threads 0: " + kThreads},
      {sync, "--threads", "1000", "invalid --threads 1000: " + kThreads},
      {sync, "--max-delete", "-2", "invalid --max-delete -2: must be -1 (no limit) or 0 or more"},
      {restore, "--threads", "0", "invalid --threads 0: " + kThreads},
      {restore, "--threads", "1000", "invalid --threads 1000: " + kThreads},
      // One archive: no upper bound, and the command's own words.
      {mdownload, "--threads", "0", "mdownload thread number must be at least 1, --threads is 0"},
      {mdownload, "--expires", "-1", "mdownload expire time must not be less than 0"},
      {download, "--expires", "-1", "download expire time must not be less than 0"},
      {list, "--limit", "10001", "limit must be less than 10000"},
      {forget, "--keep-last", "-1", "--keep-last must not be negative"},
      {forget, "--keep-hourly", "-1", "--keep-hourly must not be negative"},
      {forget, "--keep-daily", "-1", "--keep-daily must not be negative"},
      {forget, "--keep-weekly", "-1", "--keep-weekly must not be negative"},
      {forget, "--keep-monthly", "-1", "--keep-monthly must not be negative"},
      {forget, "--keep-yearly", "-1", "--keep-yearly must not be negative"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.base;
    args.push_back(c.option);
    args.push_back(c.value);
    const ostrel::e2e::RunResult r = Run(args);
    const std::string what = args[0] + " " + c.option + " " + c.value;
    EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.Describe();
    const std::vector<std::string> lines = r.OutLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ERROR]" + c.error), lines.end())
        << what << "\n" << r.Describe();

    // Not a number: the parser's refusal, the same for every option.
    args.back() = "x";
    const ostrel::e2e::RunResult nan = Run(args);
    EXPECT_EQ(nan.exit_code, 2) << what << "\n" << nan.Describe();
    EXPECT_NE(nan.err.find("invalid value \"x\" for flag -" + c.option.substr(2) + ": parse error"),
              std::string::npos)
        << what << "\n" << nan.Describe();
  }
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(fs::exists(out));
  EXPECT_FALSE(fs::exists(save));
  EXPECT_FALSE(fs::exists(home() + "/.ostrel/sync"));
}

// A required option left out is refused with its row's text before any
// request; the rows of one rule naming several options share its text.
TEST_F(OptionRangesTest, MissingRequiredOptionsAreRefusedWithTheRowsText) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  WriteConfig("v");
  const std::string t = Path("t");
  const std::string save = Path("saved");
  const std::string download =
      "download archive must indicate vault, archive and local save name at the same time";
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"RestoreSnapshot", "--snapshot", "latest", "--dir", t},
       "RestoreSnapshot must indicate vault"},
      {{"RestoreSnapshot", "--vault", "v", "--dir", t},
       "RestoreSnapshot must indicate --snapshot (an id, or latest)"},
      {{"RestoreSnapshot", "--vault", "v", "--snapshot", "latest"},
       "RestoreSnapshot must indicate --dir"},
      {{"RestoreSnapshot"}, "RestoreSnapshot must indicate vault"},  // the first row first
      {{"CheckBackup"}, "CheckBackup must indicate vault"},
      {{"BackupKey", "--list"}, "must specify vault"},
      {{"CreateVault"}, "CreateVault: must indicate vault name"},
      {{"GetArchiveList"}, "get archive list must indicate vault"},
      {{"DownloadArchive", "--archive", "a", "--saveas", save}, download},
      {{"DownloadArchive", "--vault", "v", "--saveas", save}, download},
      {{"DownloadArchive", "--vault", "v", "--archive", "a"}, download},
  };
  for (const auto& c : cases) {
    const ostrel::e2e::RunResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << "\n" << r.Describe();
    const std::vector<std::string> lines = r.OutLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[ERROR]" + c.error), lines.end())
        << c.args[0] << "\n" << r.Describe();
  }
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(fs::exists(t));
  EXPECT_FALSE(fs::exists(save));
}

// The values at the ends of a range pass the check (and run).
TEST_F(OptionRangesTest, TheEndsOfARangeAreTaken) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  WriteConfig("v");
  const std::string data = Path("data");
  WriteFile("data/a", "a");
  const std::vector<std::vector<std::string>> runs = {
      {"MputArchive", "--vault", "v", "--dir", data, "--threads", "999"},
      {"Sync", "--vault", "v", "--dir", data, "--threads", "1", "--max-delete", "-1"},
      {"GetArchiveList", "--vault", "v", "--limit", "10000"},
  };
  for (const auto& args : runs) {
    const ostrel::e2e::RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << "\n" << r.Describe();
  }
}

}  // namespace
