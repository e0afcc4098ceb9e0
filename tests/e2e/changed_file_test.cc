// A local file rewritten while it is being sent: the archive it would
// replace keeps its previous content. A single PUT is aborted before its
// last byte leaves; a multipart upload is not finished, and its resume
// record goes, so the next run sends the file afresh.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;
using emu::RequestRecord;

constexpr int64_t kBlk = 4 << 20;

class ChangedFileTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault("v", R"({"threads": 1})");
  }
  // Overwrites every byte of `path` in place (no truncation: a reader sees
  // the old bytes before the write and the new ones after it).
  static void Overwrite(const std::string& path, uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::mt19937_64 rng(seed);
    std::string buf(1 << 20, '\0');
    for (off_t at = 0; at < size;) {
      for (char& c : buf) c = static_cast<char>(rng());
      const size_t n = static_cast<size_t>(std::min<off_t>(size - at, static_cast<off_t>(buf.size())));
      ASSERT_EQ(::pwrite(fd, buf.data(), n, at), static_cast<ssize_t>(n));
      at += static_cast<off_t>(n);
    }
    ::close(fd);
  }
};

// Each command uploads a file whose previous version is in the vault; the
// service holds one request mid-body while the test rewrites the file.
TEST_F(ChangedFileTest, TheArchiveKeepsItsPreviousContent) {
  struct Case {
    const char* command;
    int64_t size;
    Kind held;    // the request held while the file is rewritten
    int64_t part;  // of a multipart upload: the block held (block 0 is sent before)
  } cases[] = {
      {"PutArchive", 32 << 20, Kind::kSinglePut, -1},
      {"MputArchive", 3 * kBlk + 5, Kind::kPart, 1},
      {"Sync", 3 * kBlk + 5, Kind::kPart, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ++n;
    const std::string dir = "d" + std::to_string(n);
    const std::string f = MakeRandomFile(dir + "/f.bin", c.size, 1);
    const std::string sync = std::string(c.command) == "Sync" ? "Sync" : "";
    const std::string archive = sync.empty() ? "a" + std::to_string(n) : f;
    ASSERT_TRUE(emulator().StoreArchive("v", archive, f).ok());
    const std::string previous = StoredSha256("v", archive);
    Overwrite(f, 2);  // the version the run starts from

    Fault hold;
    hold.kind = c.held;
    hold.action = Fault::Action::kStall;
    hold.after_bytes = 1 << 20;
    hold.stall = std::chrono::milliseconds(1500);
    hold.part = c.part;
    emulator().faults().Add(hold);
    const size_t finishes = emulator().requests().OfKind(Kind::kFinish).size();
    std::atomic<bool> rewritten{false};
    RunOptions o;
    o.interrupt_when = [&] {
      if (!rewritten && emulator().requests().Count([&](const RequestRecord& r) {
            return r.kind == c.held && (c.part < 0 || r.part == c.part) && r.archive == archive;
          }) > 0) {
        Overwrite(f, 3);
        rewritten = true;
      }
      return false;
    };
    std::vector<std::string> args;
    if (!sync.empty()) {
      args = {"Sync", "--vault", "v", "--dir", Path(dir), "--nobar"};
    } else {
      args = {c.command, "--vault", "v", "--file", f, "--archive", archive};
    }
    RunResult r = Run(args, o);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(Has(r, f + " changed while it was sent")) << r.Describe();
    EXPECT_EQ(StoredSha256("v", archive), previous);
    if (c.held == Kind::kPart) {
      EXPECT_EQ(emulator().requests().OfKind(Kind::kFinish).size(), finishes);
    } else {
      const std::vector<RequestRecord> puts = emulator().requests().OfKind(Kind::kSinglePut);
      ASSERT_FALSE(puts.empty());
      EXPECT_NE(puts.back().status, 200);
      EXPECT_LT(puts.back().body_length, c.size);
    }

    // Nothing of the torn attempt is resumed: the next run stores the file.
    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(StoredSha256("v", archive), FileSha256(f));
  }
}

}  // namespace
}  // namespace ostrel::e2e
