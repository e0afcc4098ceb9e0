// MDownloadArchive end to end: the built tool against the emulator. Content
// is compared by SHA-256 with what the emulator stores, what went on the
// wire is read from the emulator's request log, and resume records are read
// and written in the tool's LevelDB directly.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "e2e/harness.h"
#include "local/etag.h"
#include "state/appdir.h"
#include "state/records.h"
#include "transfer/mdownload.h"
#include "transfer/retry.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;
using emu::RequestRecord;
constexpr int64_t kBlk = BLKSIZE;

bool Contains(const RunResult& r, const std::string& text) {
  return r.Out().find(text) != std::string::npos;
}

// "bytes=a-b" of block n (from 1) of an archive of `size` bytes, written out
// here independently of the tool's arithmetic.
std::string RangeOf(int64_t n, int64_t size) {
  const int64_t start = (n - 1) * kBlk;
  const int64_t end = std::min(n * kBlk, size) - 1;
  return "bytes=" + std::to_string(start) + "-" + std::to_string(end);
}

class MdownloadTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }

  // Stores `size` random bytes as archive `name`; returns the local copy.
  std::string StoreRandomArchive(const std::string& name, int64_t size, uint64_t seed = 1) {
    const std::string src = MakeRandomFile("src/" + name, size, seed);
    EXPECT_TRUE(emulator().StoreArchive("v", name, src).ok());
    return src;
  }

  RunResult Download(const std::string& archive, const std::string& saveas,
                     std::vector<std::string> extra = {}, const RunOptions& options = {}) {
    std::vector<std::string> args = {"MDownloadArchive", "--vault", "v", "--archive", archive,
                                     "--saveas", saveas};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, options);
  }

  // Range headers of the block requests answered 206, in arrival order.
  std::vector<std::string> RangesServed() {
    std::vector<std::string> out;
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kBlockDownload)) {
      if (r.finished && r.status == 206) out.push_back(r.Header("Range"));
    }
    return out;
  }
  // Range headers of every block request, in arrival order.
  std::vector<std::string> RangesAsked() {
    std::vector<std::string> out;
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kBlockDownload)) {
      out.push_back(r.Header("Range"));
    }
    return out;
  }

  std::string LockPath(const std::string& archive) const {
    return JoinPath({home(), ".ostrel", "lock", LockArchive("v", archive)});
  }
  std::string RecordDir(const std::string& archive) const {
    return JoinPath({home(), ".ostrel", "mdownload", "leveldb", LockArchive("v", archive)});
  }
  static std::string RecordKey(const std::string& archive, const std::string& saveas) {
    return "v|" + archive + "|" + saveas;
  }

  // The stored BlockList of (archive, saveas); false when there is none.
  // The tool must not be running (LevelDB admits one process).
  bool ReadRecord(const std::string& archive, const std::string& saveas,
                  std::vector<int64_t>* list) const {
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(leveldb::Options(), RecordDir(archive), &raw).ok()) return false;
    std::unique_ptr<leveldb::DB> db(raw);
    std::string value;
    if (!db->Get(leveldb::ReadOptions(), RecordKey(archive, saveas), &value).ok()) return false;
    MDownloadRecord rec;
    EXPECT_TRUE(DecodeRecord(value, &rec).ok()) << value;
    *list = rec.BlockList.value_or(std::vector<int64_t>{});
    return true;
  }

  // Stores a record as an earlier run would have left it.
  void WriteRecord(const std::string& archive, const std::string& saveas,
                   const std::vector<int64_t>& list) const {
    std::filesystem::create_directories(RecordDir(archive));
    leveldb::Options opts;
    opts.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(opts, RecordDir(archive), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    MDownloadRecord rec;
    rec.Vault = "v";
    rec.Archive = archive;
    rec.BlockList = list;
    rec.Recordkey = RecordKey(archive, saveas);
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), rec.Recordkey, EncodeRecord(rec)).ok());
  }
};

// Byte-exact downloads around the block size, each block asked for with the
// exact Range of its bytes, the probe signed twice (query and header), and
// nothing left behind: no lock, no record.
TEST_F(MdownloadTest, ByteExactAtEverySizeWithExactRanges) {
  const int64_t sizes[] = {0, 1, kBlk - 1, kBlk, 2 * kBlk, 10485760, 50 * 1048576 + 12345};
  uint64_t seed = 1;
  for (int64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string name = "dir/a " + std::to_string(size) + ".bin";
    const std::string src = StoreRandomArchive(name, size, ++seed);
    emulator().requests().Clear();
    const std::string out = "out-" + std::to_string(size) + ".bin";
    RunResult r = Download(name, out);
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(FileSha256(Path(out)), FileSha256(src));
    EXPECT_TRUE(HasLine(r, "[INFO]archiveSize: " + std::to_string(size))) << r.Describe();

    std::vector<std::string> want;
    for (int64_t n = 1; n <= (size + kBlk - 1) / kBlk; ++n) want.push_back(RangeOf(n, size));
    std::vector<std::string> got = RangesAsked();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    const std::vector<RequestRecord> probes = emulator().requests().OfKind(Kind::kProbe);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].method, "HEAD");
    EXPECT_EQ(probes[0].Header("Authorization").rfind("Varkel emu-public-key-0000:", 0), 0u);
    EXPECT_FALSE(probes[0].Query("Signature").empty());
    for (const RequestRecord& b : emulator().requests().OfKind(Kind::kBlockDownload)) {
      EXPECT_FALSE(b.HasHeader("Authorization"));
      EXPECT_EQ(b.Header("User-Agent"), "Ostrel Manager:0.0.5");
      EXPECT_EQ(b.Query("VarkelPublicKey"), "emu-public-key-0000");
      EXPECT_TRUE(b.Query("Expires").empty());
    }
    EXPECT_FALSE(std::filesystem::exists(LockPath(name)));
    std::vector<int64_t> list;
    EXPECT_FALSE(ReadRecord(name, out, &list)) << "record left after success";
  }
}

// The Part's examples, literally: a 10 MiB archive has these three ranges.
TEST_F(MdownloadTest, TenMebibytesAsksForThePartsThreeRanges) {
  const std::string src = StoreRandomArchive("ten", 10485760);
  RunResult r = Download("ten", "ten.bin", {"--threads", "1", "--expires", "600"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(RangesServed(), (std::vector<std::string>{"bytes=0-4194303", "bytes=4194304-8388607",
                                                      "bytes=8388608-10485759"}));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const RequestRecord& b : emulator().requests().OfKind(Kind::kBlockDownload)) {
    const int64_t expires = std::stoll(b.Query("Expires"));
    EXPECT_GE(expires, now + 600 - 60);
    EXPECT_LE(expires, now + 600);
  }
  EXPECT_EQ(FileSha256(Path("ten.bin")), FileSha256(src));
}

// A longer file at the save path ends exactly as long as the archive, with
// or without resuming; an empty archive empties it.
TEST_F(MdownloadTest, LongerLocalFileIsCut) {
  for (int64_t size : {int64_t{0}, int64_t{5}, kBlk + 7}) {
    for (const char* resume : {"--resume=true", "--resume=false"}) {
      SCOPED_TRACE(std::to_string(size) + " " + resume);
      const std::string name = "cut" + std::to_string(size);
      const std::string src = StoreRandomArchive(name, size, 7);
      MakeRandomFile("old.bin", 3 * kBlk, 9);
      RunResult r = Download(name, "old.bin", {resume});
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(FileSha256(Path("old.bin")), FileSha256(src));
    }
  }
}

// A block answered 503 ends the attempt; the next attempt fetches only what
// is missing (here without a record: the run's own list carries over).
TEST_F(MdownloadTest, ServerErrorRetriesOnlyMissingBlocks) {
  const std::string src = StoreRandomArchive("a", 3 * kBlk);
  Fault f;
  f.kind = Kind::kBlockDownload;
  f.status = 503;
  f.match = [](const RequestRecord& r) { return r.Header("Range") == RangeOf(2, 3 * kBlk); };
  emulator().faults().Add(f);

  RunResult r = Download("a", "a.bin", {"--threads", "1", "--resume=false"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
  EXPECT_EQ(CountLines(r, "[INFO]Downloading..."), 2) << r.Describe();
  EXPECT_TRUE(Contains(r, "[ERROR]multi download data, partnumber: 2 , status:  503 , error:  "
                          "thread_idx: 0 X-SessionId: "))
      << r.Describe();
  const std::vector<std::string> asked = RangesAsked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RangeOf(1, 3 * kBlk)), 1);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), RangeOf(2, 3 * kBlk)), 2);
}

// Ten attempts that all fail end the command with the last error; a 404
// stops after the first one; either way the lock is gone and exit is 1.
TEST_F(MdownloadTest, AttemptsEndOnTenServerErrorsOrOneNotFound) {
  StoreRandomArchive("a", 2 * kBlk);
  struct Case {
    int status;
    int attempts;
  };
  for (Case c : {Case{503, 10}, Case{408, 10}, Case{404, 1}}) {
    SCOPED_TRACE(c.status);
    emulator().faults().Clear();
    emulator().requests().Clear();
    Fault f;
    f.kind = Kind::kBlockDownload;
    f.status = c.status;
    f.count = -1;
    emulator().faults().Add(f);
    WriteConfig("v", "debug.cfg", R"({"log_level": 1})");
    // The shortest waits between attempts: nine of them at the harness's
    // base would take some ten seconds.
    RunOptions o;
    o.env = {"OSTREL_RETRY_BASE_MS=1"};
    RunResult r = Run({"--config", "debug.cfg", "MDownloadArchive", "--vault", "v", "--archive",
                       "a", "--saveas", "a.bin", "--threads", "1"},
                      o);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_EQ(static_cast<int>(emulator().requests().OfKind(Kind::kProbe).size()), 1);
    int attempts = 0, failures = 0;
    for (const std::string& l : r.OutLines()) {
      if (l.find("Downloading...") != std::string::npos) ++attempts;
      if (l.find("[ERROR]mdownload.cc:") != std::string::npos &&
          l.find("multi download data, partnumber: 1 , status:  " + std::to_string(c.status) +
                 " , error:  thread_idx: 0 X-SessionId: ") != std::string::npos) {
        ++failures;
      }
    }
    EXPECT_EQ(attempts, c.attempts) << r.Describe();
    EXPECT_EQ(failures, c.attempts) << r.Describe();
    EXPECT_EQ(Contains(r, "break download because of status=" + std::to_string(c.status)),
              c.attempts == 1)
        << r.Describe();
    EXPECT_FALSE(std::filesystem::exists(LockPath("a")));
  }
}

// A server that ignores Range and sends the whole archive, a connection
// dropped mid-block, and a block that stalls a while: none of them puts a
// wrong byte in the file; the attempt is retried and the file is exact.
TEST_F(MdownloadTest, WrongOrBrokenBlockRepliesNeverCorruptTheFile) {
  const int64_t size = 3 * kBlk + 100;
  const std::string src = StoreRandomArchive("a", size);
  struct Case {
    const char* what;
    Fault::Action action;
    int64_t after_bytes;
  };
  const Case cases[] = {
      {"whole archive for block 2", Fault::Action::kIgnoreRange, -1},
      {"dropped mid-block", Fault::Action::kDrop, 1000000},
  };
  for (const Case& c : cases) {
    for (const char* resume : {"--resume=true", "--resume=false"}) {
      SCOPED_TRACE(std::string(c.what) + " " + resume);
      emulator().requests().Clear();
      Fault f;
      f.kind = Kind::kBlockDownload;
      f.action = c.action;
      f.after_bytes = c.after_bytes;
      f.match = [size](const RequestRecord& r) { return r.Header("Range") == RangeOf(2, size); };
      emulator().faults().Add(f);
      std::filesystem::remove(Path("a.bin"));
      RunResult r = Download("a", "a.bin", {"--threads", "2", resume});
      ASSERT_EQ(r.exit_code, 0) << r.Describe();
      EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
      EXPECT_TRUE(Contains(r, "partnumber: 2 , status:  600 , error:  ")) << r.Describe();
      EXPECT_EQ(emulator().faults().Pending(), 0);
    }
  }
}

// SIGINT in the middle: exit 255, lock gone, progress kept; the next run
// asks only for the blocks that were not recorded and ends byte-exact.
TEST_F(MdownloadTest, InterruptThenResumeFetchesOnlyUnrecordedBlocks) {
  const int64_t size = 50 * 1048576;  // 13 blocks
  const std::string src = StoreRandomArchive("big", size);
  // Block 6 stalls long enough for the interrupt to land while the records
  // of the blocks before it are on disk. A negative interval records after
  // every block.
  Fault stall;
  stall.kind = Kind::kBlockDownload;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(20);
  stall.match = [size](const RequestRecord& r) { return r.Header("Range") == RangeOf(6, size); };
  emulator().faults().Add(stall);
  RunOptions opts;
  opts.interrupt_when = [this] {
    for (const RequestRecord& r : emulator().requests().OfKind(Kind::kBlockDownload)) {
      if (r.fault == "stall") return true;
    }
    return false;
  };
  RunResult first = Download("big", "big.bin", {"--threads", "1", "--dbinterval", "-1"}, opts);
  ASSERT_TRUE(first.interrupted);
  EXPECT_EQ(first.exit_code, 255) << first.Describe();
  EXPECT_FALSE(std::filesystem::exists(LockPath("big")));
  std::vector<int64_t> recorded;
  ASSERT_TRUE(ReadRecord("big", "big.bin", &recorded));
  ASSERT_EQ(recorded.size(), 14u);
  std::vector<std::string> want;
  for (int64_t n = 1; n <= 13; ++n) {
    if (recorded[n] == 0) want.push_back(RangeOf(n, size));
  }
  EXPECT_GE(recorded[1], 1) << "nothing was recorded before the interrupt";
  EXPECT_EQ(recorded[6], 0);

  emulator().faults().Clear();
  emulator().requests().Clear();
  RunResult second = Download("big", "big.bin", {"--threads", "3"});
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  std::vector<std::string> asked = RangesAsked();
  std::sort(asked.begin(), asked.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(asked, want);
  EXPECT_FALSE(HasLine(second, "[INFO]start a fresh new download"));
  EXPECT_EQ(FileSha256(Path("big.bin")), FileSha256(src));
  EXPECT_FALSE(ReadRecord("big", "big.bin", &recorded)) << "record left after success";
}

// A stored list marking every block done asks for nothing and keeps its
// record; the same record without the local file starts afresh; a list of
// the wrong length (the archive changed size) starts afresh too.
TEST_F(MdownloadTest, StoredListsDecideWhatIsFetched) {
  const int64_t size = 3 * kBlk;
  const std::string src = StoreRandomArchive("a", size);
  std::filesystem::copy_file(src, Path("a.bin"));
  WriteRecord("a", "a.bin", {0, 1, 2, 3});

  RunResult done = Download("a", "a.bin");
  ASSERT_EQ(done.exit_code, 0) << done.Describe();
  EXPECT_TRUE(RangesAsked().empty());
  std::vector<int64_t> kept;
  EXPECT_TRUE(ReadRecord("a", "a.bin", &kept));
  EXPECT_EQ(kept, (std::vector<int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));

  struct Case {
    const char* what;
    bool keep_file;
    std::vector<int64_t> stored;
  };
  const Case fresh[] = {
      {"no local file", false, {0, 1, 2, 3}},
      {"list of the wrong length", true, {0, 1, 2}},
      {"local file cut short", true, {0, 1, 2, 3}},
  };
  for (const Case& c : fresh) {
    SCOPED_TRACE(c.what);
    emulator().requests().Clear();
    if (!c.keep_file) std::filesystem::remove(Path("a.bin"));
    if (std::string(c.what) == "local file cut short") {
      std::filesystem::resize_file(Path("a.bin"), 100);
    }
    WriteRecord("a", "a.bin", c.stored);
    RunResult r = Download("a", "a.bin");
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(HasLine(r, "[INFO]start a fresh new download"), std::string(c.what) != "local file cut short")
        << r.Describe();
    EXPECT_EQ(RangesAsked().size(), 3u);
    EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
  }
}

// ---- Verification: the blocks' ETag is checked against the listed Hash ----

// Four bytes damaged in the stored archive: the whole archive is fetched
// once more, still differs, and the run fails naming both values; the
// record is gone so the next run starts clean, the file stays.
TEST_F(MdownloadTest, StoredDamageIsRefusedNamingBothHashes) {
  const int64_t size = 3 * kBlk + 100;
  StoreRandomArchive("a", size);
  ArchiveInfo info;
  ASSERT_TRUE(emulator().DescribeArchive("v", "a", &info).ok());
  ASSERT_TRUE(emulator().DamageArchive("v", "a", kBlk + 5, 4).ok());
  RunResult r = Download("a", "a.bin", {"--dbinterval", "-1"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  std::string got;
  ASSERT_TRUE(Etag(Path("a.bin"), &got).ok());
  ASSERT_NE(got, info.Hash);
  EXPECT_TRUE(HasLine(r, "[WARN]MDownloadArchive [v:a]: what arrived has ETag " + got +
                             ", not the stored hash " + info.Hash + "; fetching it once more"))
      << r.Describe();
  EXPECT_EQ(r.OutLines().back(),
            "[ERROR]MDownloadArchive [v:a] failed verification: the service stores hash " +
                info.Hash + ", what arrived has ETag " + got + "; [a.bin] is kept for inspection")
      << r.Describe();
  EXPECT_EQ(RangesAsked().size(), 8u);
  std::vector<int64_t> list;
  EXPECT_FALSE(ReadRecord("a", "a.bin", &list));
  EXPECT_FALSE(std::filesystem::exists(LockPath("a")));
}

// One block damaged in transit: the second fetch is right.
TEST_F(MdownloadTest, DamageInTransitOnOneBlockIsFetchedAgain) {
  const int64_t size = 3 * kBlk;
  const std::string src = StoreRandomArchive("a", size);
  Fault f;
  f.kind = Kind::kBlockDownload;
  f.action = Fault::Action::kCorrupt;
  f.after_bytes = 1000;
  f.match = [size](const RequestRecord& r) { return r.Header("Range") == RangeOf(2, size); };
  emulator().faults().Add(f);
  RunResult r = Download("a", "a.bin");
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
  EXPECT_TRUE(Contains(r, "; fetching it once more")) << r.Describe();
  EXPECT_EQ(RangesAsked().size(), 6u);
}

// Nothing to check against: the download completes with one warning.
TEST_F(MdownloadTest, NoHashToCheckAgainstIsAWarning) {
  const std::string src = StoreRandomArchive("a", kBlk + 10);
  Fault f;
  f.kind = Kind::kList;
  f.status = 200;
  f.body = R"({"RetCode":0,"DataSet":[{"ArchiveName":"a","Hash":""}],"NextMarker":""})";
  emulator().faults().Add(f);
  RunResult r = Download("a", "a.bin");
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
  EXPECT_EQ(CountLines(r, "[WARN]MDownloadArchive [v:a] not verified: the service lists no hash "
                          "for it"),
            1)
      << r.Describe();
  EXPECT_EQ(RangesAsked().size(), 2u);
}

// The listing that holds the hash runs beside the blocks: a slow listing, or
// one that fails, leaves the outcome as it was (verified; not verified with
// the listing's error), and the file is whole either way.
TEST_F(MdownloadTest, ListingBesideTheBlocksKeepsTheVerdict) {
  const std::string src = StoreRandomArchive("a", 3 * kBlk + 10);
  struct {
    Fault::Action action;
    bool verified;
  } cases[] = {{Fault::Action::kStall, true}, {Fault::Action::kStatus, false}};
  for (const auto& c : cases) {
    emulator().faults().Clear();
    emulator().requests().Clear();
    Fault f;
    f.kind = Kind::kList;
    f.action = c.action;
    f.stall = std::chrono::milliseconds(500);
    f.status = 503;
    emulator().faults().Add(f);
    RunResult r = Download("a", "a.bin", {"--resume=false"});
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
    EXPECT_EQ(RangesAsked().size(), 4u) << r.Describe();
    EXPECT_EQ(Contains(r, "[WARN]MDownloadArchive [v:a] not verified: no stored hash to compare with: "),
              !c.verified)
        << r.Describe();
    EXPECT_EQ(emulator().requests().OfKind(Kind::kProbe).size(), 1u);
  }
}

// A resumed run hashes the blocks an earlier run saved from the file: when
// they are right only the missing block is fetched; when one of them was
// damaged since, the whole archive is fetched once more.
TEST_F(MdownloadTest, ResumedDownloadIsVerifiedToo) {
  const int64_t size = 3 * kBlk;
  const std::string src = StoreRandomArchive("a", size);
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "saved block damaged" : "saved blocks intact");
    emulator().requests().Clear();
    std::filesystem::copy_file(src, Path("a.bin"), std::filesystem::copy_options::overwrite_existing);
    if (damaged) {
      std::fstream f(Path("a.bin"), std::ios::in | std::ios::out | std::ios::binary);
      char c = 0;
      f.seekg(kBlk + 77);
      f.get(c);
      f.seekp(kBlk + 77);
      f.put(static_cast<char>(~c));
    }
    WriteRecord("a", "a.bin", {0, 1, 2, 0});
    RunResult r = Download("a", "a.bin");
    ASSERT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
    EXPECT_EQ(Contains(r, "; fetching it once more"), damaged) << r.Describe();
    std::vector<std::string> asked = RangesAsked();
    EXPECT_EQ(asked.front(), RangeOf(3, size));
    EXPECT_EQ(asked.size(), damaged ? 4u : 1u);
  }
}

// Refusals before anything is sent: each logs its message and exits 1.
TEST_F(MdownloadTest, BadFlagsAndHeldLockSendNothing) {
  StoreRandomArchive("a", 10);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::string must =
      "[ERROR]mdownload archive must indicate vault, archive and local save name at the same time";
  const Case cases[] = {
      {{"--vault", "v", "--archive", "a"}, must},
      {{"--vault", "v", "--saveas", "x"}, must},
      {{"--archive", "a", "--saveas", "x"}, must},
      {{"--vault", "v", "--archive", "a", "--saveas", "x", "--expires", "-1"},
       "[ERROR]mdownload expire time must not be less than 0"},
      {{"--vault", "v", "--archive", "a", "--saveas", "x", "--threads", "0"},
       "[ERROR]mdownload thread number must be at least 1, --threads is 0"},
      {{"--vault", "v", "--archive", "a", "--saveas", "x", "extra"},
       "usage: MDownloadArchive [--vault vaultname] [--archive archivename] [--saveas localname] "
       "[options]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"MDownloadArchive"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(HasLine(r, c.line)) << r.Describe();
  }

  // Another run holds the archive's lock.
  LiveLock other(LockPath("a"));
  RunResult r = Download("a", "x");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]another process is also uploading files in this dir, we have to exit"));
  EXPECT_TRUE(std::filesystem::exists(LockPath("a"))) << "someone else's lock was removed";
  EXPECT_TRUE(emulator().requests().All().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("x")));
}

// The probe's failures: a status other than 200 and a missing archive end
// the command with the probe's text and exit 1.
TEST_F(MdownloadTest, ProbeFailureEndsTheCommand) {
  StoreRandomArchive("a", 10);
  Fault f;
  f.kind = Kind::kProbe;
  f.status = 404;
  emulator().faults().Add(f);
  RunResult r = Download("a", "a.bin");
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const std::vector<RequestRecord> probes = emulator().requests().OfKind(Kind::kProbe);
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(HasLine(r, "[ERROR]StatusCode: 404 X-SessionId: " + probes[0].session_id + " "))
      << r.Describe();
  EXPECT_TRUE(RangesAsked().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("a.bin")));

  RunResult missing = Download("no-such-archive", "b.bin");
  EXPECT_EQ(missing.exit_code, 1) << missing.Describe();
  EXPECT_FALSE(std::filesystem::exists(Path("b.bin")));
}

// A speed limit splits over the workers and still gives the exact bytes.
TEST_F(MdownloadTest, SpeedLimitedDownloadIsExact) {
  const std::string src = StoreRandomArchive("a", 2 * kBlk + 1);
  RunResult r = Download("a", "a.bin", {"--speedlimit", "200000000", "--threads", "2"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(FileSha256(Path("a.bin")), FileSha256(src));
}

// A block whose reply stops for longer than the inactivity limit fails with
// status 600 (retried by the pipeline) instead of hanging; the limit is
// shortened here, the tool's own is 300 s.
TEST_F(MdownloadTest, StalledBlockFailsWith600) {
  StoreRandomArchive("a", kBlk);
  Fault stall;
  stall.kind = Kind::kBlockDownload;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::seconds(5);
  stall.after_bytes = 65536;
  emulator().faults().Add(stall);

  Config cfg;
  cfg.PublicKey = emu::kDefaultPublicKey;
  cfg.PrivateKey = emu::kDefaultPrivateKey;
  cfg.ProxyHost = "127.0.0.1:" + std::to_string(emulator().proxy_port());
  cfg.IndicatedHost = emu::Emulator::VaultHost("v");
  cfg.Port = emulator().proxy_port();
  mdownloadParam p;
  p.Vault = "v";
  p.Archive = "a";
  p.Saveas = Path("stalled.bin");
  p.Cfg = &cfg;
  p.IdleLimit = std::chrono::milliseconds(1500);
  std::mutex mu;
  BlockResult r;
  Status st = DownloadBlock(p, 1, kBlk, 3, mu, &r);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(FailureStatus(st), 600);
  EXPECT_TRUE(Retryable(st));
  EXPECT_NE(st.message().find("no progress reading the reply"), std::string::npos)
      << st.message();
}

// A size probe answering an absurd size (a broken or hostile service) is
// refused with a clear error before anything is made for it; the tool does
// not abort.
TEST_F(MdownloadTest, AbsurdProbedSizeIsRefused) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\nX-SessionId: s1\r\n\r\n";
    (void)!write(c, reply.data(), reply.size());
    close(c);
  });
  WriteConfig("v", "config.cfg", R"({"proxy_host": "127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) +
                       R"("})");
  RunResult r = Run({"MDownloadArchive", "--vault", "v", "--archive", "a", "--saveas", "out"});
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  server.join();
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.Out().find("archive of 9223372036854775807 bytes does not fit in ."),
            std::string::npos)
      << r.Describe();
  EXPECT_FALSE(std::filesystem::exists(Path("out")));
}

}  // namespace
}  // namespace ostrel::e2e
