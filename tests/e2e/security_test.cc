// What the tool sends and stores, reviewed end to end: the private key
// never leaves the configuration file (not on the wire, not in any output,
// not in any file the tool writes, even at debug level); signed URLs and
// signatures show only where the user asked (--showurl) or at debug level;
// files get the modes the tool promises; and no vault or archive name can
// steer a lock file or a database outside $HOME/.ostrel.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;
using emu::RequestRecord;

constexpr const char* kSecret = "SECRET-private-key-9b1f2e";

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

class SecurityTest : public E2ETest {
 protected:
  void ConfigureEmulator(emu::Options* o) override { o->private_key = kSecret; }

  void SetUp() override {
    E2ETest::SetUp();
    old_umask_ = ::umask(022);
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    WriteConfig("v", "config.cfg", R"({"log_level": 1})");
    WriteConfig("v", "info.cfg", R"({"log_level": 2})");
  }
  void TearDown() override {
    ::umask(old_umask_);
    E2ETest::TearDown();
  }

  // Every regular file below `dir` whose bytes hold `needle`.
  static std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && Contains(ReadFile(e.path().string()), needle))
        out.push_back(e.path().string());
    }
    return out;
  }

  // Every path below root() (files and directories).
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root())) out.insert(e.path().string());
    return out;
  }

  // Everything the service saw of the requests: targets and header values.
  std::string Wire() {
    std::string all;
    for (const RequestRecord& r : emulator().requests().All()) {
      all += r.method + " " + r.target + "\n";
      for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    }
    return all;
  }

  mode_t old_umask_ = 022;
};

// Every command that talks to the service, at debug level (the most the
// tool ever writes): the private key is in no request, no output and no file
// but the configuration the user wrote.
TEST_F(SecurityTest, PrivateKeyIsNeverSentLoggedOrStored) {
  const std::string big = MakeRandomFile("data/big.bin", 5 << 20, 3);
  const std::string small = WriteFile("data/small.txt", "hello");
  const std::vector<std::vector<std::string>> runs = {
      {"CreateVault", "--vault", "w"},
      {"DescribeVault"},
      {"DescribeVault", "--vault", "w"},
      {"PutArchive", "--vault", "v", "--file", small, "--archive", "s"},
      {"MputArchive", "--vault", "v", "--file", big, "--archive", "b"},
      {"PutArchive", "--vault", "v", "--dir", Path("data"), "--prefix", "p/"},
      {"Sync", "--vault", "v", "--dir", Path("data")},
      {"GetArchiveList", "--vault", "v"},
      {"ActivateArchive", "--vault", "v", "--archive", "s"},
      {"DownloadArchive", "--vault", "v", "--archive", "s", "--saveas", Path("s.out")},
      {"DownloadArchive", "--vault", "v", "--archive", "s", "--saveas", Path("u.out"), "--showurl",
       "--expires", "60"},
      {"MDownloadArchive", "--vault", "v", "--archive", "b", "--saveas", Path("b.out")},
      {"DeleteArchive", "--vault", "v", "--archive", "s"},
      {"DeleteVault", "--vault", "w"},
      {"ETag", "--file", big},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_FALSE(Contains(r.out, kSecret)) << r.Describe();
    EXPECT_FALSE(Contains(r.err, kSecret)) << r.Describe();
  }
  EXPECT_EQ(FileSha256(Path("b.out")), FileSha256(big));
  // Every kind of request went out, and none carried the key.
  for (Kind k : {Kind::kVaultAction, Kind::kList, Kind::kActivate, Kind::kDelete, Kind::kDownload,
                 Kind::kProbe, Kind::kBlockDownload, Kind::kSinglePut, Kind::kInit, Kind::kPart,
                 Kind::kFinish}) {
    EXPECT_FALSE(emulator().requests().OfKind(k).empty()) << emu::KindName(k);
  }
  EXPECT_FALSE(Contains(Wire(), kSecret));
  // Files: only the configurations hold it; the state under HOME never does.
  std::set<std::string> holding;
  for (const std::string& f : FilesHolding(workdir(), kSecret)) holding.insert(f);
  EXPECT_EQ(holding, (std::set<std::string>{Path("config.cfg"), Path("info.cfg")}));
  EXPECT_TRUE(FilesHolding(home(), kSecret).empty());
  EXPECT_TRUE(fs::exists(home() + "/.ostrel/mput/leveldb"));  // the state was there to look at
}

// At info level no signature and no signed URL shows, unless --showurl asks
// for the URL; at debug level the URLs may show (the user asked for them).
TEST_F(SecurityTest, SignedUrlsOnlyWhereAsked) {
  const std::string big = MakeRandomFile("big.bin", 5 << 20, 4);
  ASSERT_TRUE(emulator().StoreArchive("v", "b", big).ok());
  const std::string info = Path("info.cfg");

  const std::vector<std::vector<std::string>> quiet = {
      {"--config", info, "DownloadArchive", "--vault", "v", "--archive", "b", "--saveas",
       Path("d.out"), "--expires", "600"},
      {"--config", info, "MDownloadArchive", "--vault", "v", "--archive", "b", "--saveas",
       Path("m.out"), "--expires", "600"},
      {"--config", info, "MputArchive", "--vault", "v", "--file", big, "--archive", "c"},
      {"--config", info, "GetArchiveList", "--vault", "v"},
  };
  for (const auto& args : quiet) {
    SCOPED_TRACE(args[2]);
    emulator().requests().Clear();
    RunResult r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_FALSE(Contains(r.out + r.err, "Signature=")) << r.Describe();
    EXPECT_FALSE(Contains(r.out + r.err, "VarkelPublicKey=")) << r.Describe();
    // Nor any signature that went on the wire, in a header or a query.
    for (const RequestRecord& rec : emulator().requests().All()) {
      std::string sig = rec.Query("Signature");
      const std::string auth = rec.Header("Authorization");
      if (sig.empty() && auth.rfind(':') != std::string::npos) sig = auth.substr(auth.rfind(':') + 1);
      if (!sig.empty()) {
        EXPECT_FALSE(Contains(r.out + r.err, sig)) << sig << "\n" << r.Describe();
      }
    }
  }

  RunResult shown = Run({"--config", info, "DownloadArchive", "--vault", "v", "--archive", "b",
                         "--saveas", Path("x.out"), "--showurl"});
  ASSERT_EQ(shown.exit_code, 0) << shown.Describe();
  EXPECT_TRUE(Contains(shown.Out(), "Signature=")) << shown.Describe();
  EXPECT_FALSE(fs::exists(Path("x.out")));

  RunResult debug = Run({"DownloadArchive", "--vault", "v", "--archive", "b", "--saveas",
                         Path("y.out")});
  ASSERT_EQ(debug.exit_code, 0) << debug.Describe();
  EXPECT_TRUE(Contains(debug.Out(), "[DEBUG]")) << debug.Describe();
}

// Modes under two umasks: downloaded files 0666 less the umask (data, never
// programs), lock files 0600 while a run holds them, and the state
// directories 0700 as they are created.
TEST_F(SecurityTest, FilesGetTheirModes) {
  const std::string src = MakeRandomFile("src.bin", 3 << 20, 5);
  ASSERT_TRUE(emulator().StoreArchive("v", "a", src).ok());
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    ::umask(mask);
    // A HOME of its own: the state directories are created in this run.
    const std::string h = root() + "/home" + std::to_string(mask);
    fs::create_directories(h);
    RunOptions base;
    base.env = {"HOME=" + h};
    const std::string d = Path("d" + std::to_string(mask)), m = Path("m" + std::to_string(mask));
    ASSERT_EQ(Run({"DownloadArchive", "--vault", "v", "--archive", "a", "--saveas", d}, base).exit_code, 0);
    ASSERT_EQ(Run({"MDownloadArchive", "--vault", "v", "--archive", "a", "--saveas", m}, base).exit_code,
              0);
    // Downloads are data, never programs: 0666 less the umask.
    struct stat sb;
    ASSERT_EQ(::stat(d.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0666u & ~mask);
    ASSERT_EQ(::stat(m.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0666u & ~mask);

    // A part held for a while: the run's lock files are looked at meanwhile.
    Fault stall;
    stall.kind = Kind::kPart;
    stall.action = Fault::Action::kStall;
    stall.stall = std::chrono::milliseconds(1500);
    emulator().faults().Add(stall);
    std::set<mode_t> modes;
    int locks_seen = 0;
    RunOptions o = base;
    const std::string lockdir = h + "/.ostrel/lock";
    o.interrupt_when = [&] {
      if (locks_seen > 0 || !fs::exists(lockdir)) return false;
      for (const RequestRecord& r : emulator().requests().OfKind(Kind::kPart)) {
        if (r.fault != "stall" || r.finished) continue;
        for (const auto& e : fs::recursive_directory_iterator(lockdir)) {
          struct stat s;
          if (e.is_regular_file() && ::stat(e.path().c_str(), &s) == 0) {
            modes.insert(s.st_mode & 07777);
            ++locks_seen;
          }
        }
      }
      return false;
    };
    RunResult r = Run({"MputArchive", "--vault", "v", "--file", src, "--archive", "up"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(locks_seen, 2) << "the directory lock and the archive lock";
    EXPECT_EQ(modes, (std::set<mode_t>{0600}));
    // The state directory and those below it are the user's alone.
    for (const std::string& dir : {h + "/.ostrel", lockdir, h + "/.ostrel/mput/leveldb",
                                   h + "/.ostrel/mdownload/leveldb"}) {
      ASSERT_EQ(::stat(dir.c_str(), &sb), 0) << dir;
      EXPECT_EQ(sb.st_mode & 07777, 0700u) << dir;
    }
  }
}

// Archive, directory, trim path and prefix texts full of "../" and "/" (the
// emulator, like the service, takes no such vault name): every lock file and
// database the transfer commands create lies below $HOME/.ostrel (their
// names are Base64, which holds no "."), during the run and after it.
TEST_F(SecurityTest, NamesCannotSteerStateOutsideTheAppDir) {
  const std::string evil_vault = "v";
  const std::string cfg = Path("info.cfg");
  const std::string src = MakeRandomFile("data/f.bin", 5 << 20, 6);
  const std::string evil_dir = Path("data") + "/../../work/./data/";
  const std::string archive = "../../../../../../../../tmp/escaped/../../etc/x";

  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(800);
  stall.count = -1;

  const std::set<std::string> before = Tree();
  std::set<std::string> during;
  RunOptions o;
  o.interrupt_when = [&] {
    for (const std::string& p : Tree()) during.insert(p);
    return false;
  };
  const std::vector<std::vector<std::string>> runs = {
      {"--config", cfg, "MputArchive", "--vault", evil_vault, "--file", src, "--archive", archive},
      {"--config", cfg, "MputArchive", "--vault", evil_vault, "--dir", evil_dir, "--trimpath",
       "../../..", "--prefix", "../../../../x/"},
      {"--config", cfg, "Sync", "--vault", evil_vault, "--dir", evil_dir, "--prefix",
       "/../../../y/"},
      {"--config", cfg, "MDownloadArchive", "--vault", evil_vault, "--archive", archive, "--saveas",
       Path("out.bin")},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[2]);
    emulator().faults().Clear();
    if (args[2] != "MDownloadArchive") emulator().faults().Add(stall);
    RunResult r = Run(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
  }
  EXPECT_EQ(FileSha256(Path("out.bin")), FileSha256(src));
  const std::set<std::string> after = Tree();
  const std::string app = home() + "/.ostrel";
  for (const std::set<std::string>* seen : std::initializer_list<const std::set<std::string>*>{&during, &after}) {
    for (const std::string& p : *seen) {
      if (before.count(p) || p == Path("out.bin")) continue;
      if (p.rfind(root() + "/emu", 0) == 0) continue;  // the service's own storage
      EXPECT_TRUE(p == app || p.rfind(app + "/", 0) == 0) << "outside the app dir: " << p;
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/v"));
  EXPECT_FALSE(fs::exists("/tmp/escaped"));
}

}  // namespace
}  // namespace ostrel::e2e

namespace ostrel::e2e {
namespace {

class LocalNamesTest : public E2ETest {};

// Local file names are the user's (or a neighbour's) bytes: in every text
// line, of a dry run, a real run and a sync, they are escaped as the
// service's names are, so a name can neither drive the terminal (retitle
// it, clear it, reorder a line) nor forge a log line of its own.
TEST_F(LocalNamesTest, HostileLocalNamesAreEscapedInTextOutput) {
  ASSERT_TRUE(emulator().CreateVault("v").ok());
  WriteConfig("v");
  const struct {
    std::string name, escaped;
  } names[] = {
      {"t\x1b]0;owned\x07" "x", "t\\x1b]0;owned\\x07x"},
      {"c\x1b[2J", "c\\x1b[2J"},
      {"n\n[INFO]forged", "n\\n[INFO]forged"},
      {"txt.\xe2\x80\xae" "exe", "txt.\\u202eexe"},
  };
  for (const auto& n : names) WriteFile("data/" + n.name, "x");
  const std::vector<std::vector<std::string>> runs = {
      {"PutArchive", "--vault", "v", "--dir", "data", "--dryrun"},
      {"PutArchive", "--vault", "v", "--dir", "data"},
      {"Sync", "--vault", "v", "--dir", "data", "--prefix", "s/"},
  };
  for (const auto& args : runs) {
    const RunResult r = Run(args);
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << r.Describe();
    EXPECT_EQ(all.find('\x07'), std::string::npos) << r.Describe();
    EXPECT_EQ(all.find("\xe2\x80\xae"), std::string::npos) << r.Describe();
    EXPECT_EQ(all.find("\n[INFO]forged"), std::string::npos) << r.Describe();
    for (const auto& n : names) EXPECT_TRUE(Has(r, n.escaped)) << n.escaped << "\n" << r.Describe();
  }
}

}  // namespace
}  // namespace ostrel::e2e
