// Bad input to the tool itself: configuration files that are no
// configuration, local paths that cannot be read or written, patterns and
// templates that do not parse, names no archive should carry. Each is
// refused with a clear error and exit status 1; nothing reaches the service
// and nothing is written where it should not be.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

namespace fs = std::filesystem;
using emu::Kind;
using emu::RequestRecord;

constexpr uid_t kNobody = 65534;

// Describe() cut short: a failed case must not flood the test log.
std::string Brief(const RunResult& r) {
  std::string d = r.Describe();
  return d.size() > 4000 ? d.substr(0, 4000) + "... (" + std::to_string(d.size()) + " bytes)" : d;
}

class BadInputTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }

  // Requests that reached the emulator, whatever their kind.
  int64_t Requests() { return emulator().requests().Count([](const RequestRecord&) { return true; }); }

  // Every file below HOME: the tool's own state. A refused command must not
  // have created anything but, at most, its empty state directories.
  std::vector<std::string> FilesInHome() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  // Expects exit 1, `error` in the output (standard output, or standard
  // error for the option parser), no request sent.
  void ExpectRefused(const RunResult& r, const std::string& error) {
    EXPECT_FALSE(r.timed_out) << Brief(r);
    EXPECT_EQ(r.exit_code, 1) << Brief(r);
    EXPECT_TRUE(Has(r, error) || r.err.find(error) != std::string::npos)
        << "missing \"" << error << "\"\n"
        << Brief(r);
    EXPECT_EQ(Requests(), 0) << "sent to the service\n" << Brief(r);
  }

  // Runs the tool as the unprivileged user `nobody` (through setpriv), so
  // that file permissions apply even when the tests run as root. Gives the
  // test's directories to that user first.
  RunResult RunAsNobody(const std::vector<std::string>& args) {
    RunResult r;
    const std::string setpriv = "/usr/bin/setpriv";
    if (::access(setpriv.c_str(), X_OK) != 0) {
      r.err = "no " + setpriv;
      return r;
    }
    for (const std::string& d : {root(), home(), workdir()}) ::chmod(d.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(home())) {
      (void)::chown(e.path().c_str(), kNobody, kNobody);
    }
    (void)::chown(home().c_str(), kNobody, kNobody);
    // The configuration is 0600: its reader must own it.
    (void)::chown(Path("config.cfg").c_str(), kNobody, kNobody);

    std::vector<std::string> argv_s{setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                    OSTRELMGR_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s{"HOME=" + home(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawn_file_actions_addchdir_np(&fa, workdir().c_str());
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      r.err = std::string("spawn: ") + std::strerror(rc);
      return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        r.timed_out = true;
        break;
      }
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
  }
};

// ---------------------------------------------------------------- configuration

TEST_F(BadInputTest, ConfigurationThatIsNoConfiguration) {
  fs::create_directories(Path("confdir"));
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage.push_back(static_cast<char>((i * 7919 + 13) % 256));
  WriteFile("garbage.cfg", garbage);
  // A huge file of zero bytes (sparse: no disk needed), and one that starts
  // like a configuration and never ends its first value.
  {
    const int fd = ::open(Path("huge.cfg").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t{4} << 30), 0);
    ::close(fd);
    std::ofstream endless(Path("endless.cfg"), std::ios::binary);
    endless << "{\"public_key\": \"" << std::string(4 << 20, 'A');
  }
  ASSERT_EQ(::mkfifo(Path("fifo.cfg").c_str(), 0600), 0);
  // A quote missing after the private key: the error must not show the key.
  WriteFile("unquoted.cfg", "{\"public_key\": \"p\", \"private_key\": \"TOPSECRET-KEY-42}\n");
  struct Case {
    const char* file;
    std::string error;
  };
  const Case cases[] = {
      {"confdir", "open " + Path("confdir") + ": not a regular file"},
      {"fifo.cfg", "open " + Path("fifo.cfg") + ": not a regular file"},  // no hang in open
      {"garbage.cfg", "config is invalid json format: "},
      {"huge.cfg", "config is invalid json format: "},
      {"endless.cfg", "config is invalid json format: "},
      {"missing.cfg", "open " + Path("missing.cfg") + ": no such file or directory"},
      {"unquoted.cfg", "config is invalid json format: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult r = Run({"--config", Path(c.file), "DescribeVault"});
    ExpectRefused(r, c.error);
    // One line: the error, never the file's bytes.
    EXPECT_LT(r.out.size(), 600u) << Brief(r);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << Brief(r);
    EXPECT_EQ(r.out.find("TOPSECRET"), std::string::npos) << Brief(r);
  }
  EXPECT_TRUE(FilesInHome().empty());
}

// ---------------------------------------------------------------- --file

TEST_F(BadInputTest, FileToUploadThatIsNotAFile) {
  fs::create_directories(Path("adir"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  struct Case {
    const char* what;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"directory", Path("adir"), Path("adir")},
      {"fifo", Path("fifo"), Path("fifo") + ": not a regular file"},
      {"missing", Path("nothere"), Path("nothere") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"PutArchive", "MputArchive"}) {
      SCOPED_TRACE(std::string(cmd) + " " + c.what);
      emulator().requests().Clear();
      RunOptions o;
      o.timeout = std::chrono::seconds(30);  // a FIFO must not be waited on
      RunResult r = Run({cmd, "--vault", "v", "--file", c.path, "--archive", "a"}, o);
      ExpectRefused(r, c.error);
      EXPECT_TRUE(Has(r, "[ERROR]")) << Brief(r);
      EXPECT_TRUE(emulator().ArchiveNames("v").empty());
      EXPECT_TRUE(emulator().OpenUploads().empty()) << "an upload was opened for nothing";
    }
  }
}

TEST_F(BadInputTest, FileWithoutReadPermission) {
  const std::string secret = MakeRandomFile("secret.bin", 5000);
  ASSERT_EQ(::chmod(secret.c_str(), 0000), 0);
  ASSERT_EQ(::chown(secret.c_str(), 0, 0), 0);
  for (const char* cmd : {"PutArchive", "MputArchive"}) {
    SCOPED_TRACE(cmd);
    emulator().requests().Clear();
    RunResult r = RunAsNobody({cmd, "--vault", "v", "--file", secret, "--archive", "a"});
    if (r.exit_code == -1 && r.signal == 0) GTEST_SKIP() << "cannot run as nobody: " << r.err;
    ExpectRefused(r, "open " + secret + ": permission denied");
    EXPECT_TRUE(emulator().OpenUploads().empty());
  }
}

// ---------------------------------------------------------------- --saveas

TEST_F(BadInputTest, SaveAsWhereNothingCanBeWritten) {
  const std::string src = MakeRandomFile("src.bin", 100000);
  ASSERT_TRUE(emulator().StoreArchive("v", "a", src).ok());
  fs::create_directories(Path("adir"));
  struct Case {
    const char* what;
    std::string saveas;
    std::string error;
  };
  const Case cases[] = {
      {"missing directory", Path("nodir/x.bin"), Path("nodir/x.bin") + ": no such file or directory"},
      {"a directory", Path("adir"), Path("adir") + ": is a directory"},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"DownloadArchive", "MDownloadArchive"}) {
      SCOPED_TRACE(std::string(cmd) + " " + c.what);
      RunResult r = Run({cmd, "--vault", "v", "--archive", "a", "--saveas", c.saveas});
      EXPECT_EQ(r.exit_code, 1) << Brief(r);
      EXPECT_TRUE(Has(r, c.error)) << Brief(r);
      EXPECT_FALSE(fs::exists(Path("nodir")));
      EXPECT_TRUE(fs::is_empty(Path("adir")));
      // A later run to a good place is not held up by the failed one.
      RunResult ok = Run({cmd, "--vault", "v", "--archive", "a", "--saveas", Path("good.bin")});
      EXPECT_EQ(ok.exit_code, 0) << Brief(ok);
      EXPECT_EQ(FileSha256(Path("good.bin")), FileSha256(src));
      fs::remove(Path("good.bin"));
    }
  }
}

TEST_F(BadInputTest, SaveAsOnAReadOnlyPath) {
  const std::string src = MakeRandomFile("src.bin", 100000);
  ASSERT_TRUE(emulator().StoreArchive("v", "a", src).ok());
  fs::create_directories(Path("ro"));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  for (const char* cmd : {"DownloadArchive", "MDownloadArchive"}) {
    SCOPED_TRACE(cmd);
    RunResult r = RunAsNobody({cmd, "--vault", "v", "--archive", "a", "--saveas", Path("ro/x.bin")});
    if (r.exit_code == -1 && r.signal == 0) GTEST_SKIP() << "cannot run as nobody: " << r.err;
    EXPECT_EQ(r.exit_code, 1) << Brief(r);
    EXPECT_TRUE(Has(r, Path("ro/x.bin") + ": permission denied")) << Brief(r);
    EXPECT_TRUE(fs::is_empty(Path("ro")));
  }
}

// ---------------------------------------------------------------- listing options

TEST_F(BadInputTest, PatternThatDoesNotCompile) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  const Case cases[] = {
      {"(", "[ERROR]invalid regular expression: missing ): ("},
      {"a{2000}", "[ERROR]invalid regular expression: invalid repetition size: {2000}"},
      {"\\", "[ERROR]invalid regular expression: trailing \\"},
      {"(?<", "[ERROR]invalid regular expression: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    RunResult r = Run({"GetArchiveList", "--vault", "v", "--pattern", c.pattern});
    ExpectRefused(r, c.error);
    EXPECT_FALSE(Has(r, "NextMarker")) << Brief(r);
  }
}

TEST_F(BadInputTest, FormatWithDirectivesThatHaveNoValue) {
  const std::string src = WriteFile("a.txt", "hello");
  ASSERT_TRUE(emulator().StoreArchive("v", "a.txt", src).ok());
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "%s";
  struct Case {
    const char* what;
    std::string format;
  };
  const Case cases[] = {
      {"%n", "{key} %n"},
      {"%s flood", flood + "{key}"},
      {"% at the end", "{key} {fsize}%"},
      {"wrong verb for a number", "%s{fsize}%d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator().requests().Clear();
    RunResult r = Run({"GetArchiveList", "--vault", "v", "--format", c.format});
    ExpectRefused(r, "[ERROR]invalid format ");
    EXPECT_FALSE(Has(r, "NextMarker")) << Brief(r);
  }
  // What stays valid: markers, literal "%%", plain text.
  RunResult r = Run({"GetArchiveList", "--vault", "v", "--format", "100%% {key} {fsize}"});
  EXPECT_EQ(r.exit_code, 0) << Brief(r);
  EXPECT_TRUE(Has(r, "100% a.txt 5\n")) << Brief(r);
}

// ---------------------------------------------------------------- names

// Archive names are keys: control characters and dot segments are carried
// exactly (path-encoded on the wire, never normalised into another
// archive's name) and the bytes come back; a name too long for a lock file
// is refused with the reason. None of them places a local file outside
// $HOME/.ostrel.
TEST_F(BadInputTest, ArchiveNamesWithControlCharactersDotsOrGreatLength) {
  const std::string src = MakeRandomFile("src.bin", 3000);
  struct Case {
    const char* what;
    std::string name;
    bool kept;  // stored under exactly this name; else refused
  };
  const Case cases[] = {
      {"line break", "a\nb", true},
      {"carriage return and escape", "x\r\x1b[2Jy", true},
      {"dot segments", "../../../../etc/passwd", true},
      {"inner dot segment", "keep/../other", true},
      {"long", std::string(4000, 'n'), false},
  };
  for (const Case& c : cases) {
    for (const char* cmd : {"PutArchive", "MputArchive"}) {
      SCOPED_TRACE(std::string(cmd) + " " + c.what);
      RunResult r = Run({cmd, "--vault", "v", "--file", src, "--archive", c.name});
      EXPECT_FALSE(r.timed_out);
      if (c.kept) {
        ASSERT_EQ(r.exit_code, 0) << Brief(r);
        EXPECT_EQ(StoredSha256("v", c.name), FileSha256(src)) << Brief(r);
        RunResult d = Run({"MDownloadArchive", "--vault", "v", "--archive", c.name, "--saveas",
                           Path("back.bin")});
        EXPECT_EQ(d.exit_code, 0) << Brief(d);
        EXPECT_EQ(FileSha256(Path("back.bin")), FileSha256(src));
      } else {
        // The lock takes any name (a long one by its digest): the service
        // refuses it.
        EXPECT_EQ(r.exit_code, 1) << Brief(r);
        EXPECT_TRUE(Has(r, "archive name is longer than 1024 bytes")) << Brief(r);
      }
    }
  }
  // Exactly the names asked for, never a normalised one ("other", "etc/passwd").
  std::set<std::string> want;
  for (const Case& c : cases)
    if (c.kept) want.insert(c.name);
  const std::vector<std::string> stored = emulator().ArchiveNames("v");
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), want);
  EXPECT_FALSE(fs::exists(root() + "/etc"));
  EXPECT_FALSE(fs::exists(Path("etc")));
  for (const std::string& f : FilesInHome()) {
    EXPECT_EQ(f.rfind(home() + "/.ostrel/", 0), 0u) << f;
  }
}

TEST_F(BadInputTest, VaultNamesWithControlCharactersOrDots) {
  // A proxy_host that is not an IP address to the tool (127.1 is one to the
  // resolver): the vault becomes the first label of the Host header.
  WriteConfig("v", "byname.cfg",
              R"({"proxy_host": "127.1:)" + std::to_string(emulator().proxy_port()) +
                  R"(", "indicated_host": ""})");
  const std::string src = WriteFile("a.txt", "x");
  RunResult plain = Run({"--config", Path("byname.cfg"), "PutArchive", "--vault", "v", "--file",
                         src, "--archive", "a"});
  ASSERT_EQ(plain.exit_code, 0) << Brief(plain);
  ASSERT_EQ(StoredSha256("v", "a"), FileSha256(src));
  emulator().requests().Clear();
  for (const std::string& vault : {std::string("v\r\nX-Evil: 1"), std::string("v\nw"),
                                  std::string("..")}) {
    SCOPED_TRACE(vault);
    for (const char* cmd : {"PutArchive", "DeleteArchive"}) {
      std::vector<std::string> args{"--config", Path("byname.cfg"), cmd, "--vault", vault,
                                    "--archive", "a"};
      if (std::string(cmd) == "PutArchive") args.insert(args.end(), {"--file", src});
      RunResult r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << Brief(r);
      EXPECT_TRUE(Has(r, "[ERROR]")) << Brief(r);
      EXPECT_EQ(r.Out().find("X-Evil: 1\n"), std::string::npos) << Brief(r);
      // A line break never reaches the wire (it would end the Host header).
      if (vault.find('\n') != std::string::npos) {
        EXPECT_EQ(Requests(), 0) << Brief(r);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::e2e
