// MDownloadArchive --dir where someone else could point it: a second local
// user who swaps the temporary file for a link while its blocks are in
// flight or plants one before the run, listed sizes no download can take, a
// disk that fills up, and listings the dry run must judge as the real run
// does.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Fault;
using emu::Kind;

constexpr uid_t kAttacker = 2001;
constexpr uid_t kVictim = 2002;

struct Ran {
  int exit_code = -1;
  std::string out;  // standard output and error together
  std::string Describe() const { return "exit " + std::to_string(exit_code) + "\n" + out; }
};

// Runs `argv` as `uid` (its group the same number, no supplementary groups)
// with `mask` as its umask, in `cwd`, in a forked child that changes its
// ids and then executes; killed after `timeout`.
Ran RunAs(uid_t uid, mode_t mask, const std::string& cwd, const std::vector<std::string>& args,
          const std::vector<std::string>& env, std::chrono::seconds timeout) {
  Ran r;
  std::vector<std::string> argv_s = args, env_s = env;
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until execve: the parent has threads.
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0 ||
        setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0 || chdir(cwd.c_str()) != 0) {
      _exit(125);
    }
    umask(mask);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int n = poll(&p, 1, 100);
    if (n > 0) {
      const ssize_t got = read(out[0], buf, sizeof buf);
      if (got > 0) {
        r.out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      r.out += "\n(killed: ran out of time)\n";
      break;
    }
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

class RestoreSafetyTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    ASSERT_TRUE(emulator().CreateVault("v").ok());
    config_ = WriteConfig("v", "config.cfg", R"({"threads": 4})");
  }

  RunResult Restore(const std::vector<std::string>& extra, const RunOptions& opts = {}) {
    std::vector<std::string> args{"MDownloadArchive", "--vault", "v", "--nobar"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, opts);
  }

  void Store(const std::string& archive, const std::string& content) {
    const std::string f = WriteFile("seed/" + archive, content);
    ASSERT_TRUE(emulator().StoreArchive("v", archive, f).ok()) << archive;
  }

  // Every name below `dir` that holds ".ostrel-part": temporary files.
  static std::vector<std::string> TempFiles(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.find(".ostrel-part") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  // The test's files made reachable for the two test users: the victim
  // owns HOME and its configuration, the shared directory is 0777 (without
  // the sticky bit: the attacker may rename and remove there), the
  // victim's own files are 0600 in a 0700 directory.
  void SetUpUsers() {
    for (const std::string& d : {root(), workdir()}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(home().c_str(), kVictim, kVictim), 0);
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      ASSERT_EQ(lchown(e.path().c_str(), kVictim, kVictim), 0);
    }
    ASSERT_EQ(chown(config_.c_str(), kVictim, kVictim), 0);
    fs::create_directories(Path("shared"));
    ASSERT_EQ(chmod(Path("shared").c_str(), 0777), 0);
    fs::create_directories(Path("victim"));
    ASSERT_EQ(chown(Path("victim").c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(chmod(Path("victim").c_str(), 0700), 0);
    for (int i = 0; i < 4; ++i) {
      const std::string f = WriteFile("victim/f" + std::to_string(i), VictimContent(i));
      ASSERT_EQ(chown(f.c_str(), kVictim, kVictim), 0);
      ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    }
  }
  static std::string VictimContent(int i) { return "the victim's own file " + std::to_string(i) + "\n"; }
  void ExpectVictimFilesUnchanged() {
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ReadFile(Path("victim/f" + std::to_string(i))), VictimContent(i)) << i;
    }
  }

  // The restore of the vault's "s/" names into the shared directory, run
  // by the victim with umask `mask`.
  Ran VictimRestore(mode_t mask) {
    return RunAs(kVictim, mask, workdir(),
                 {OSTRELMGR_BIN, "--config", config_, "MDownloadArchive", "--vault", "v", "--dir",
                  Path("shared"), "--prefix", "s/", "--nobar"},
                 {"HOME=" + home(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "OSTREL_RETRY_BASE_MS=10"},
                 std::chrono::seconds(120));
  }
  Ran AttackerShell(const std::string& script, std::chrono::seconds timeout) {
    return RunAs(kAttacker, 022, workdir(), {"/bin/sh", "-c", script}, {"PATH=/usr/bin:/bin"},
                 timeout);
  }

  static void ExpectRestored(const std::string& path, const std::string& content, mode_t mode) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(st.st_uid, kVictim) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(ReadFile(path), content) << path;
  }

  std::string config_;
};

#define SKIP_UNLESS_ROOT()                                                                   \
  if (geteuid() != 0) GTEST_SKIP() << "needs root: it runs the restore and a neighbour as " \
                                      "two other users (setresuid)"

// While each file's blocks are held by the service, the attacker replaces
// every temporary file it sees by a link to one of the victim's files. The
// restore keeps writing into the file it created and never renames a name
// that is no longer that file: no file of the victim changes, no link
// lands at a final name, and each such file fails. A rerun sets the links
// aside and restores every file, the victim's own, with the umask's mode.
TEST_F(RestoreSafetyTest, TemporaryFileSwappedForALinkIsNeverWrittenThroughNorInstalled) {
  SKIP_UNLESS_ROOT();
  SetUpUsers();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 4; ++i) {
    const std::string content = std::string(200000 + i, static_cast<char>('a' + i));
    Store("s/f" + std::to_string(i), content);
    want["f" + std::to_string(i)] = content;
  }
  Fault hold;
  hold.kind = Kind::kBlockDownload;
  hold.action = Fault::Action::kStall;
  hold.after_bytes = 1000;
  hold.stall = std::chrono::milliseconds(3000);
  hold.count = -1;
  emulator().faults().Add(hold);

  // The neighbour: every temporary file it finds becomes a link to the
  // victim's file of the same name, until told to stop.
  fs::create_directories(Path("attacker"));
  ASSERT_EQ(chown(Path("attacker").c_str(), kAttacker, kAttacker), 0);
  const std::string stop = Path("attacker/stop");
  const std::string log = Path("attacker/log");
  const std::string script =
      "cd '" + Path("shared") + "' || exit 1; i=0; while [ ! -e '" + stop +
      "' ] && [ $i -lt 12000 ]; do i=$((i+1)); for f in .*.ostrel-part*; do "
      "if [ -f \"$f\" ] && [ ! -L \"$f\" ]; then b=${f#.}; b=${b%%.ostrel-part*}; "
      "rm -f \"$f\" && ln -s '" + Path("victim") + "'/\"$b\" \"$f\" && echo \"$f\" >> '" + log +
      "'; fi; done; sleep 0.01; done";
  Ran attacker;
  std::thread neighbour([&] { attacker = AttackerShell(script, std::chrono::seconds(150)); });
  const Ran first = VictimRestore(022);
  WriteFile("attacker/stop", "");
  neighbour.join();
  ASSERT_EQ(attacker.exit_code, 0) << attacker.Describe();
  ASSERT_GT(ReadFile(log).size(), 0u) << "the neighbour never saw a temporary file\n"
                                      << first.Describe();

  EXPECT_EQ(first.exit_code, 1) << first.Describe();
  EXPECT_NE(first.out.find("was replaced while it was written: not installed"), std::string::npos)
      << first.Describe();
  ExpectVictimFilesUnchanged();
  for (const auto& [name, content] : want) {
    struct stat st;
    const std::string p = Path("shared/" + name);
    if (lstat(p.c_str(), &st) == 0) ExpectRestored(p, content, 0644);  // not swapped in time
  }

  emulator().faults().Clear();
  const Ran again = VictimRestore(022);
  EXPECT_EQ(again.exit_code, 0) << again.Describe();
  for (const auto& [name, content] : want) ExpectRestored(Path("shared/" + name), content, 0644);
  EXPECT_TRUE(TempFiles(Path("shared")).empty());
  ExpectVictimFilesUnchanged();
}

// Before the run the names earlier versions used are planted: a 0666 file
// of the attacker's, a link to a victim's file, and a second (hard) name of
// a victim's own file. None is taken up: each is set aside, the files are
// fetched afresh into files of the victim's with the umask's mode (027
// here), and the victim's files keep their content.
TEST_F(RestoreSafetyTest, PlantedTemporaryFilesAreSetAside) {
  SKIP_UNLESS_ROOT();
  SetUpUsers();
  Store("s/secret.txt", "the secret\n");
  Store("s/other.txt", "other\n");
  const std::string shared = Path("shared");
  const Ran plant = AttackerShell(
      "cd '" + shared + "' && printf junk > .secret.txt.ostrel-part && "
      "chmod 666 .secret.txt.ostrel-part && ln -s '" + Path("victim/f0") + "' .other.txt.ostrel-part",
      std::chrono::seconds(30));
  ASSERT_EQ(plant.exit_code, 0) << plant.Describe();
  Store("s/linked.txt", "linked\n");
  ASSERT_EQ(link(Path("victim/f1").c_str(), (shared + "/.linked.txt.ostrel-part").c_str()), 0);

  const Ran r = VictimRestore(027);
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  ExpectRestored(shared + "/secret.txt", "the secret\n", 0640);
  ExpectRestored(shared + "/other.txt", "other\n", 0640);
  ExpectRestored(shared + "/linked.txt", "linked\n", 0640);
  ExpectVictimFilesUnchanged();
  EXPECT_NE(r.out.find("is not a file of this user with one link: set aside"), std::string::npos)
      << r.Describe();
  EXPECT_TRUE(TempFiles(shared).empty());
}

// A listing that claims 2^47 and 2^62 bytes for archives of 1000: those two
// fail before anything is sized by them, and the rest are restored.
TEST_F(RestoreSafetyTest, ListedSizesNoDownloadCanTakeFailOneFileEach) {
  std::string body = R"({"RetCode":0,"NextMarker":"","DataSet":[)";
  const std::vector<std::pair<std::string, int64_t>> listed = {
      {"s/a", 0}, {"s/huge47", int64_t{1} << 47}, {"s/huge62", int64_t{1} << 62}, {"s/z", 0}};
  for (size_t i = 0; i < listed.size(); ++i) {
    const std::string name = listed[i].first;
    Store(name, std::string(1000, static_cast<char>('0' + i)));
    ArchiveInfo info;
    ASSERT_TRUE(emulator().DescribeArchive("v", name, &info).ok());
    const int64_t size = listed[i].second != 0 ? listed[i].second : info.Size;
    body += (i == 0 ? "" : ",") + std::string(R"({"ArchiveName":")") + name + R"(","Size":)" +
            std::to_string(size) + R"(,"Hash":")" + info.Hash + R"("})";
  }
  body += "]}";
  Fault fake;
  fake.kind = Kind::kList;
  fake.status = 200;
  fake.body = body;
  fake.count = 2;
  emulator().faults().Add(fake);

  const RunResult dry = Restore({"--dir", "r", "--prefix", "s/", "--dryrun"});
  EXPECT_EQ(dry.exit_code, 1) << dry.Describe();
  EXPECT_TRUE(HasLine(dry, "would download 2 files (2000 bytes)")) << dry.Describe();

  const RunResult r = Restore({"--dir", "r", "--prefix", "s/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  for (const char* big : {"huge47", "huge62"}) {
    const std::string size = std::to_string(std::string(big) == "huge47" ? int64_t{1} << 47
                                                                         : int64_t{1} << 62);
    EXPECT_TRUE(Has(r, "[ERROR]Download archive [v:s/" + std::string(big) + "] to [" +
                           Path(std::string("r/") + big) + "] failed: archive of " + size +
                           " bytes has more than 16777216 blocks"))
        << r.Describe();
    EXPECT_TRUE(Has(dry, "would fail to download [s/" + std::string(big) + "]: archive of " + size))
        << dry.Describe();
    EXPECT_FALSE(fs::exists(Path(std::string("r/") + big)));
  }
  EXPECT_TRUE(Has(r, "summary: 2 files fetched, 0 up to date, 0 replaced, 2 failed")) << r.Describe();
  EXPECT_EQ(ReadFile(Path("r/a")), std::string(1000, '0'));
  EXPECT_EQ(ReadFile(Path("r/z")), std::string(1000, '3'));
  EXPECT_TRUE(TempFiles(Path("r")).empty());
  EXPECT_EQ(emulator().requests().OfKind(Kind::kBlockDownload).size(), 2u);
}

// A small file system: an archive larger than its room is refused before
// anything is written; one whose blocks fill the disk while they arrive
// (the test fills it while the service holds them) fails and its partial
// file is removed; the small files after it are restored, and a rerun once
// there is room restores the rest.
TEST_F(RestoreSafetyTest, FullDiskLeavesNoPartialFileAndTheRunGoesOn) {
  SKIP_UNLESS_ROOT();
  const std::string mnt = Path("small");
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  WriteConfig("v", "config.cfg", R"({"threads": 1})");

  const std::string big = MakeRandomFile("seed/a.bin", 6 << 20, 1);
  ASSERT_TRUE(emulator().StoreArchive("v", "s/a.bin", big).ok());
  const std::string huge = MakeRandomFile("seed/huge.bin", 20 << 20, 2);
  ASSERT_TRUE(emulator().StoreArchive("v", "s/huge.bin", huge).ok());
  Store("s/s1", "small 1");
  Store("s/s2", "small 2");
  Fault hold;
  hold.kind = Kind::kBlockDownload;
  hold.action = Fault::Action::kStall;
  hold.after_bytes = 1000;
  hold.stall = std::chrono::milliseconds(1500);
  hold.count = -1;
  hold.match = [](const emu::RequestRecord& rec) {
    return rec.target.find("a.bin") != std::string::npos;
  };
  emulator().faults().Add(hold);

  // While a.bin's blocks are held, all but 256 KiB of the disk is taken.
  const std::string filler = mnt + "/filler";
  bool filled = false;
  RunOptions opts;
  opts.interrupt_when = [&] {
    if (!filled && !TempFiles(mnt + "/r").empty()) {
      struct statvfs vfs;
      if (statvfs(mnt.c_str(), &vfs) == 0) {
        const int64_t take = static_cast<int64_t>(vfs.f_bfree * vfs.f_frsize) - (256 << 10);
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string chunk(1 << 16, 'f');
        for (int64_t done = 0; fd >= 0 && done + static_cast<int64_t>(chunk.size()) <= take;
             done += static_cast<int64_t>(chunk.size())) {
          if (write(fd, chunk.data(), chunk.size()) < 0) break;
        }
        if (fd >= 0) close(fd);
      }
      filled = true;
    }
    return false;
  };
  RunResult r = Restore({"--dir", mnt + "/r", "--prefix", "s/"}, opts);
  ASSERT_TRUE(filled) << r.Describe();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(Has(r, "no space left on device; the partial file is removed")) << r.Describe();
  EXPECT_TRUE(Has(r, "failed: archive of 20971520 bytes does not fit in " + mnt + "/r ("))
      << r.Describe();
  EXPECT_TRUE(Has(r, "summary: 2 files fetched, 0 up to date, 0 replaced, 2 failed")) << r.Describe();
  EXPECT_EQ(ReadFile(mnt + "/r/s1"), "small 1");
  EXPECT_EQ(ReadFile(mnt + "/r/s2"), "small 2");
  EXPECT_TRUE(TempFiles(mnt).empty());
  EXPECT_FALSE(fs::exists(mnt + "/r/a.bin"));
  EXPECT_FALSE(fs::exists(mnt + "/r/huge.bin"));

  fs::remove(filler);
  emulator().faults().Clear();
  r = Restore({"--dir", mnt + "/r", "--prefix", "s/"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();  // huge.bin still does not fit
  EXPECT_EQ(FileSha256(mnt + "/r/a.bin"), FileSha256(big));
  EXPECT_TRUE(TempFiles(mnt).empty());
}

// One listing of hostile names and paths, judged by the dry run and then
// by the real run: each archive is refused, fails, downloads or replaces
// in both alike, with the same exit status.
TEST_F(RestoreSafetyTest, DryRunAndRealRunAgreeOnHostileListings) {
  const std::string deep = "h/" + [] {
    std::string s;
    for (int i = 0; i < 2100; ++i) s += "d/";
    return s;
  }() + "x";
  struct Row {
    std::string name;
    const char* expect;  // "refuse", "fail", "download", "replace", "same"
  };
  const std::vector<Row> rows = {
      {"h/a//b", "download"},  // listed first: it claims the path
      {"h/a/b", "refuse"},     // the same path
      {"h/a/./c", "refuse"},
      {"h/a/../c", "refuse"},
      {"h/.t.ostrel-part", "refuse"},
      {"h/.t.ostrel-part-0123456789abcdef", "refuse"},
      {deep, "refuse"},  // longer than PATH_MAX below the target
      {"h/adir", "fail"},  // a directory is there
      {"h/new", "download"},
      {"h/rep", "replace"},
      {"h/same", "same"},
  };
  std::string body = R"({"RetCode":0,"NextMarker":"","DataSet":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string content = "content of " + std::to_string(i);
    ArchiveInfo info;
    info.Size = static_cast<int64_t>(content.size());
    info.Hash = "x";
    if (std::string(rows[i].expect) != "refuse") {  // refused names are never fetched
      const std::string seed = WriteFile("seed/" + std::to_string(i), content);
      ASSERT_TRUE(emulator().StoreArchive("v", rows[i].name, seed).ok()) << i;
      ASSERT_TRUE(emulator().DescribeArchive("v", rows[i].name, &info).ok());
    }
    body += (i == 0 ? "" : ",") + std::string(R"({"ArchiveName":")") + rows[i].name +
            R"(","Size":)" + std::to_string(info.Size) + R"(,"Hash":")" + info.Hash + R"("})";
    if (std::string(rows[i].expect) == "same") WriteFile("t/same", content);
  }
  body += "]}";
  fs::create_directories(Path("t/adir"));
  WriteFile("t/rep", "an older file");
  // The listing in this order for both runs (the service lists by name).
  Fault fake;
  fake.kind = Kind::kList;
  fake.status = 200;
  fake.body = body;
  fake.count = 2;
  emulator().faults().Add(fake);

  const RunResult dry = Restore({"--dir", "t", "--prefix", "h/", "--dryrun"});
  const RunResult real = Restore({"--dir", "t", "--prefix", "h/"});
  EXPECT_EQ(dry.exit_code, 1) << dry.Describe();
  EXPECT_EQ(real.exit_code, dry.exit_code) << real.Describe();
  int downloads = 0;
  for (const Row& row : rows) {
    const std::string what = row.expect;
    SCOPED_TRACE(row.name.substr(0, 40) + " " + what);
    std::string rel = row.name.substr(2);
    for (size_t at; (at = rel.find("//")) != std::string::npos;) rel.erase(at, 1);
    const std::string path = Path("t/" + rel);
    const bool dry_fails = Has(dry, "would fail to download [" + row.name + "]: ");
    const bool real_refuses = Has(real, "refused archive name [" + row.name + "]: ");
    const bool real_fails = Has(real, "Download archive [v:" + row.name + "] to [");
    EXPECT_EQ(dry_fails, what == "refuse" || what == "fail") << dry.Describe();
    EXPECT_EQ(real_refuses, what == "refuse") << real.Describe();
    if (what == "fail") {
      EXPECT_TRUE(Has(real, "Download archive [v:h/adir] to [" + Path("t/adir") +
                                "] failed: " + Path("t/adir") + " is a directory"))
          << real.Describe();
      EXPECT_TRUE(fs::is_directory(Path("t/adir")));
    }
    if (what == "download" || what == "replace") {
      ++downloads;
      const std::string verb = what == "download" ? "would download " : "would replace ";
      EXPECT_TRUE(Has(dry, verb + row.name + " to " + path + " (")) << dry.Describe();
      EXPECT_TRUE(real_fails) << real.Describe();  // its success line
      EXPECT_EQ(Has(real, "to [" + path + "] success, replacing a different file"),
                what == "replace")
          << real.Describe();
    }
    if (what == "same") {
      EXPECT_FALSE(Has(dry, " " + row.name + " to ")) << dry.Describe();
    }
  }
  EXPECT_TRUE(HasLine(dry, "would download " + std::to_string(downloads) + " files (" +
                               std::to_string(3 * std::string("content of 0").size()) +
                               " bytes)"))
      << dry.Describe();
  EXPECT_TRUE(Has(real, "summary: 3 files fetched, 1 up to date, 1 replaced, 7 failed"))
      << real.Describe();
  EXPECT_EQ(ReadFile(Path("t/a/b")), "content of 0");
  EXPECT_TRUE(TempFiles(Path("t")).empty());
  EXPECT_FALSE(fs::exists(Path("t/.t.ostrel-part")));
}

}  // namespace
}  // namespace ostrel::e2e
