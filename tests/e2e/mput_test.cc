// MputArchive end to end: the built tool against the emulator, content
// checked on the emulator's side, what went on the wire read from the
// emulator's request log, resume records read from the tool's LevelDB.
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/urlencode.h"
#include "e2e/harness.h"
#include "service/http.h"
#include "service/replies.h"
#include "service/signature.h"
#include "local/etag.h"
#include "state/appdir.h"
#include "state/records.h"

namespace ostrel::e2e {
namespace {

using emu::Fault;
using emu::Kind;
constexpr int64_t kBlk = 4194304;

// Part numbers of the part requests in `recs` answered 200, sorted.
std::vector<int64_t> PartsSent(const std::vector<emu::RequestRecord>& recs) {
  std::vector<int64_t> out;
  for (const auto& r : recs) {
    if (r.kind == Kind::kPart && r.finished && r.status == 200) out.push_back(r.part);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MputTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    UseVault();
  }

  // Every resume record in the run's database (the process must be gone).
  std::vector<mputUploadRecord> Records(const lockParam& lp) const {
    std::vector<mputUploadRecord> out;
    const std::string dir = home() + "/.ostrel/mput/leveldb/" + LockFile(lp);
    leveldb::DB* raw = nullptr;
    leveldb::Options opts;
    leveldb::Status st = leveldb::DB::Open(opts, dir, &raw);
    EXPECT_TRUE(st.ok()) << st.ToString();
    if (!st.ok()) return out;
    std::unique_ptr<leveldb::DB> db(raw);
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      mputUploadRecord rec;
      EXPECT_TRUE(DecodeRecord(it->value().ToString(), &rec).ok());
      out.push_back(rec);
    }
    return out;
  }

  // Sends a signed request to the emulator's proxy as the tool would.
  HttpResponse Proxy(const std::string& method, const std::string& vault,
                     const std::string& archive, const QueryValues& query,
                     const std::string& type, const std::string& body) {
    std::string sig;
    EXPECT_TRUE(SignatureProxy(method, "", "", type, "/" + vault + "/" + archive,
                               emu::kDefaultPrivateKey, nullptr, &sig)
                    .ok());
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(emulator().proxy_port()) + "/" +
              PathEscape(archive) + "?" + EncodeQuery(query);
    req.host = emu::Emulator::VaultHost(vault);
    req.headers.Add("Authorization", VarkelAuthorization(emu::kDefaultPublicKey, sig));
    if (!type.empty()) req.headers.Add("Content-Type", type);
    req.has_body = true;
    req.body = body;
    HttpResponse resp;
    EXPECT_TRUE(SharedClient().Do(req, &resp).ok());
    return resp;
  }

  // What an earlier run leaves: an open upload of `file` with the blocks
  // `sent` uploaded. Returns the upload id; *etags gets one entry per block.
  std::string PartialUpload(const std::string& archive, const std::string& file,
                            const std::set<int64_t>& sent, std::vector<std::string>* etags) {
    HttpResponse init = Proxy("POST", "v", archive, {{"uploads", ""}}, "", "");
    MinitRetMessage m;
    EXPECT_TRUE(DecodeReply(init.body, &m).ok()) << init.body;
    const std::string content = ReadFile(file);
    const int64_t n = (static_cast<int64_t>(content.size()) + m.BlkSize - 1) / m.BlkSize;
    etags->assign(n, "");
    for (int64_t b : sent) {
      HttpResponse part = Proxy("PUT", "v", archive,
                                {{"partNumber", std::to_string(b)}, {"uploadId", m.UploadId}},
                                "application/octet-stream", content.substr(b * m.BlkSize, m.BlkSize));
      EXPECT_EQ(part.status, 200);
      (*etags)[b] = part.headers.Get("Etag");
    }
    return m.UploadId;
  }
};

// Two whole blocks and a short one; the record is gone afterwards and no lock
// is left behind.
TEST_F(MputTest, SeveralBlocksAndAShortLastBlock) {
  const std::string f = MakeRandomFile("data/f.bin", 2 * kBlk + 1000);
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "big"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "big"), FileSha256(f));
  EXPECT_TRUE(HasLine(r, "[INFO]Mput archive [v:big] success"));
  EXPECT_TRUE(HasLine(r, "[WARN]upload finished"));

  const auto recs = emulator().requests().All();
  EXPECT_EQ(PartsSent(recs), (std::vector<int64_t>{0, 1, 2}));
  for (const auto& rec : recs) {
    if (rec.kind != Kind::kPart) continue;
    EXPECT_EQ(rec.body_length, rec.part == 2 ? 1000 : kBlk);
    EXPECT_EQ(rec.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(rec.Header("User-Agent"), "Ostrel Manager:0.0.5");
  }
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 1);
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kFinish), 1);
  EXPECT_TRUE(emulator().OpenUploads().empty());
  EXPECT_TRUE(LockFiles().empty());
  EXPECT_TRUE(Records(lockParam{"v", Path("data"), "", ""}).empty());
}

TEST_F(MputTest, EmptyFileIsInitAndAnEmptyFinish) {
  const std::string f = WriteFile("empty", "");
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "e"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "e"), Sha256(""));
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 1);
  EXPECT_TRUE(emulator().requests().OfKind(Kind::kPart).empty());
  const auto fin = emulator().requests().OfKind(Kind::kFinish);
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].body_length, 0);
  EXPECT_EQ(fin[0].status, 200);  // signed over the empty type of a name without extension
}

// The finish reply names what the service stored: an ETag other than the
// file's fails the file at once (with or without resume records; no further
// attempt), and the next run sends the whole file again.
TEST_F(MputTest, FinishNamingOtherContentFailsAndTheNextRunSendsAgain) {
  const std::string f = MakeRandomFile("data/f.bin", 2 * kBlk + 1000);
  std::string etag;
  ASSERT_TRUE(Etag(f, &etag).ok());
  for (const char* resume : {"--resume=true", "--resume=false"}) {
    SCOPED_TRACE(resume);
    emulator().requests().Clear();
    Fault bad;
    bad.kind = Kind::kFinish;
    bad.action = Fault::Action::kBadEtag;
    emulator().faults().Add(bad);
    const std::vector<std::string> args = {"MputArchive", "--vault", "v", "--file", f,
                                           "--archive", "a", resume};
    RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    const auto fin = emulator().requests().OfKind(Kind::kFinish);
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_NE(r.Out().find("failed err=the service stored [v:a] with ETag "), std::string::npos)
        << r.Out();
    EXPECT_NE(r.Out().find(", but the file has ETag " + etag), std::string::npos) << r.Out();
    EXPECT_FALSE(HasLine(r, "[INFO]Mput archive [v:a] success")) << r.Out();
    EXPECT_TRUE(Records(lockParam{"v", Path("data"), "", ""}).empty());

    r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.Describe();
    EXPECT_EQ(PartsSent(emulator().requests().All()), (std::vector<int64_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  }
}

// A 503 on block 3 fails the attempt; the next attempt resumes from the
// record, which holds blocks 0 and 1 (block 1 is held 1.2 s, so a progress
// record is due when it arrives with --dbinterval 0), so those are not sent
// again.
TEST_F(MputTest, ServerErrorOnOnePartResendsOnlyUnrecordedBlocks) {
  const std::string f = MakeRandomFile("f.bin", 4 * kBlk);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  // Blocks 0 and 1 are collected and recorded while block 2 is held, so the
  // record holds them before block 3's 503 ends the attempt, however slowly
  // a loaded machine schedules the collector.
  stall.stall = std::chrono::milliseconds(1500);
  stall.part = 2;
  emulator().faults().Add(stall);
  Fault busy;
  busy.kind = Kind::kPart;
  busy.status = 503;
  busy.part = 3;
  emulator().faults().Add(busy);

  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads",
                     "1", "--dbinterval", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  EXPECT_TRUE(HasLine(r, "[ERROR]503 X-SessionId: " +
                             emulator().requests().OfKind(Kind::kPart)[3].session_id));

  const auto parts = emulator().requests().OfKind(Kind::kPart);
  ASSERT_GE(parts.size(), 5u);
  EXPECT_EQ(parts[3].status, 503);
  const std::string upload = parts[0].Query("uploadId");
  std::vector<int64_t> second;
  for (size_t i = 4; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].Query("uploadId"), upload);  // the same upload, resumed
    second.push_back(parts[i].part);
  }
  EXPECT_TRUE(std::find(second.begin(), second.end(), 0) == second.end());
  EXPECT_TRUE(std::find(second.begin(), second.end(), 1) == second.end());
  EXPECT_TRUE(std::find(second.begin(), second.end(), 3) != second.end());
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 1);
}

TEST_F(MputTest, NotFoundOnAPartEndsAfterOneAttempt) {
  const std::string f = MakeRandomFile("f.bin", 2 * kBlk);
  Fault missing;
  missing.kind = Kind::kPart;
  missing.status = 404;
  missing.part = 1;
  emulator().faults().Add(missing);
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads",
                     "1"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  const auto parts = emulator().requests().OfKind(Kind::kPart);
  ASSERT_EQ(parts.size(), 2u);
  const std::string sid = parts[1].session_id;
  // The failure reply's body is a log line of its own, after the status
  // line; the error carries the service's reason.
  EXPECT_NE(r.Out().find("[ERROR]404 X-SessionId: " + sid + "\n[INFO]{\"RetCode\":404,"),
            std::string::npos)
      << r.Out();
  const std::string err = "404 X-SessionId: " + sid + ", reason: injected fault";
  EXPECT_TRUE(HasLine(r, "[ERROR]multi upload data, partnumber: 1 , status:  404 , error:  " + err))
      << r.Out();
  EXPECT_TRUE(HasLine(r, "[ERROR]mput [" + f + "] as [v:a] failed err=" + err + " sessionid=" + sid))
      << r.Out();
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 1);
  EXPECT_TRUE(emulator().requests().OfKind(Kind::kFinish).empty());
  EXPECT_TRUE(LockFiles().empty());
}

TEST_F(MputTest, GivenUploadIdAndEtagsSendOnlyTheEmptySlots) {
  const std::string f = MakeRandomFile("f.bin", 2 * kBlk + 5);
  std::vector<std::string> etags;
  const std::string upload = PartialUpload("a", f, {0, 2}, &etags);
  ASSERT_EQ(etags.size(), 3u);
  emulator().requests().Clear();

  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--resume=false",
                     "--uploadid", upload, "--etags", etags[0] + ",," + etags[2]});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  const auto parts = emulator().requests().OfKind(Kind::kPart);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].part, 1);
  EXPECT_EQ(parts[0].Query("uploadId"), upload);
  EXPECT_TRUE(emulator().requests().OfKind(Kind::kInit).empty());
}

// Refused before anything is sent: a list that does not fit the file, and a
// thread count below 1.
TEST_F(MputTest, BadEtagListAndThreadsAreRefused) {
  const std::string f = MakeRandomFile("f.bin", 2 * kBlk);
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--resume=false",
                     "--uploadid", "u1", "--etags", "a,b,c"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_TRUE(HasLine(r, "[ERROR]the ETag list holds 3 entries but " + f +
                             " has 2 blocks of 4194304 bytes: nothing sent"))
      << r.Out();
  r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads", "0"});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]invalid --threads 0: must be between 1 and 999");
  r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--part", "3"});
  EXPECT_EQ(r.OutLines().at(0), "[ERROR]part, uploadid and etags must be indicated at the sametime");
  EXPECT_TRUE(emulator().requests().All().empty());
}

// What a fault on one block request makes of the run: a dropped connection
// (600) and a 408 are tried again, on the same upload (the failed attempt
// saved its progress, the upload id with it); a 200 without an Etag is
// final.
TEST_F(MputTest, BlockFaultsRetriedOrFinal) {
  const std::string f = MakeRandomFile("f.bin", 2 * kBlk + 1);
  struct {
    const char* name;
    Fault::Action action;
    int status;
    int want_exit;
    int64_t want_inits;
    std::string want_line;
  } cases[] = {
      {"drop", Fault::Action::kDrop, 0, 0, 1, ""},
      {"timeout", Fault::Action::kStatus, 408, 0, 1, ""},
      {"no etag", Fault::Action::kOmitEtag, 0, 1, 1,
       "[ERROR]Etag is empty, something must be wrong"},
  };
  for (const auto& c : cases) {
    emulator().requests().Clear();
    Fault fault;
    fault.kind = Kind::kPart;
    fault.action = c.action;
    fault.status = c.status;
    fault.part = 2;
    emulator().faults().Add(fault);
    const std::string archive = std::string("a-") + c.name;
    RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", archive});
    EXPECT_EQ(r.exit_code, c.want_exit) << c.name << "\n" << r.Describe();
    EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), c.want_inits) << c.name;
    if (c.want_exit == 0) {
      EXPECT_EQ(StoredSha256("v", archive), FileSha256(f)) << c.name;
    } else {
      EXPECT_TRUE(HasLine(r, c.want_line)) << c.name << "\n" << r.Out();
      EXPECT_TRUE(emulator().requests().OfKind(Kind::kFinish).empty()) << c.name;
    }
    EXPECT_TRUE(LockFiles().empty()) << c.name;
  }
}

// An init reply whose block size no service can mean (outside 64 KiB to
// 5 GiB, or more than 10,000 blocks for the file) is refused with a line
// naming it before any block list is made: nothing sent. A sparse file
// stands for a large one.
TEST_F(MputTest, InitReplyWithAnImpossibleBlockSizeIsRefused) {
  const std::string small = MakeRandomFile("f.bin", 1000);
  const std::string big = Path("big.bin");
  {
    std::ofstream(big).close();
    ASSERT_EQ(truncate(big.c_str(), 10001 * 65536), 0);
  }
  struct Case {
    const std::string& file;
    int64_t blksize;
    std::string line;
  } cases[] = {
      {small, 0, "init reply of upload u0 has BlkSize 0: a block size must be 65536 to 5368709120 bytes"},
      {small, 1, "init reply of upload u0 has BlkSize 1: a block size must be 65536 to 5368709120 bytes"},
      {small, 65535, "init reply of upload u0 has BlkSize 65535: a block size must be 65536 to 5368709120 bytes"},
      {small, (int64_t{5} << 30) + 1,
       "init reply of upload u0 has BlkSize 5368709121: a block size must be 65536 to 5368709120 bytes"},
      {big, 65536, "init reply of upload u0 has BlkSize 65536: " + big +
                       " (655425536 bytes) would be 10001 blocks, more than 10000"},
  };
  for (const Case& c : cases) {
    emulator().requests().Clear();
    Fault bad;
    bad.kind = Kind::kInit;
    bad.status = 200;
    bad.body = R"({"RetCode":0,"UploadId":"u0","BlkSize":)" + std::to_string(c.blksize) + R"(,"Vault":"v"})";
    emulator().faults().Add(bad);
    RunResult r = Run({"MputArchive", "--vault", "v", "--file", c.file, "--archive", "a"});
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_TRUE(HasLine(r, "[ERROR]" + c.line)) << r.Out();
    EXPECT_EQ(emulator().requests().OfKind(Kind::kInit).size(), 1u) << c.blksize;
    EXPECT_TRUE(emulator().requests().OfKind(Kind::kPart).empty()) << c.blksize;
  }
}

TEST_F(MputTest, TreeOfManySmallFiles) {
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "tree/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    MakeRandomFile(rel, 100 + i * 37, i + 1);
    want.push_back("t/d" + std::to_string(i % 7) + "/f" + std::to_string(i));
  }
  WriteFile("tree/empty", "");
  want.push_back("t/empty");
  WriteConfig("v", "config.cfg", R"({"threads": 8})");
  RunResult r = Run({"MputArchive", "--vault", "v", "--dir", "tree", "--trimpath", Path("tree/"),
                     "--prefix", "t/"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  std::vector<std::string> names = emulator().ArchiveNames("v");
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  for (int i = 0; i < 60; i += 7) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    EXPECT_EQ(StoredSha256("v", "t/" + rel), FileSha256(Path("tree/" + rel)));
    EXPECT_TRUE(HasLine(r, "[INFO]Mput archive [v:t/" + rel + "] success"));
  }
  EXPECT_TRUE(LockFiles().empty());
}

// Interrupted in the middle (block 5 held by the emulator): exit 255 and no
// lock left; the next run resumes from the record, sends exactly the blocks
// it does not hold, and the archive is byte-exact.
TEST_F(MputTest, InterruptThenResumeSendsOnlyMissingBlocks) {
  const std::string f = MakeRandomFile("data/f.bin", 8 * kBlk + 123);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(1200);
  stall.part = 1;
  emulator().faults().Add(stall);
  Fault hold = stall;  // keeps the run busy until the interrupt lands
  hold.stall = std::chrono::milliseconds(60000);
  hold.part = 5;
  emulator().faults().Add(hold);
  RunOptions opts;
  opts.interrupt_when = AfterFinished(Kind::kPart, 5);
  RunResult r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a", "--threads",
                     "1", "--dbinterval", "0"},
                    opts);
  ASSERT_TRUE(r.interrupted) << r.Describe();
  EXPECT_EQ(r.exit_code, 255) << r.Describe();
  EXPECT_TRUE(LockFiles().empty());

  const std::vector<mputUploadRecord> records = Records(lockParam{"v", Path("data"), "", ""});
  ASSERT_EQ(records.size(), 1u) << r.Describe();
  const std::vector<std::string> stored = records[0].Etags.value_or(std::vector<std::string>());
  ASSERT_EQ(stored.size(), 9u);
  std::vector<int64_t> missing;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i].empty()) missing.push_back(static_cast<int64_t>(i));
  }
  ASSERT_FALSE(stored[0].empty());
  ASSERT_FALSE(stored[1].empty());
  ASSERT_FALSE(missing.empty());

  emulator().requests().Clear();
  r = Run({"MputArchive", "--vault", "v", "--file", f, "--archive", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(StoredSha256("v", "a"), FileSha256(f));
  const auto recs = emulator().requests().All();
  EXPECT_EQ(PartsSent(recs), missing);
  for (const auto& rec : recs) {
    if (rec.kind == Kind::kPart) {
      EXPECT_EQ(rec.Query("uploadId"), records[0].UploadId);
    }
  }
  EXPECT_EQ(emulator().requests().CountFinished(Kind::kInit), 0);
  EXPECT_TRUE(Records(lockParam{"v", Path("data"), "", ""}).empty());
}

// Two runs on one directory at once: the second is kept out by the lock.
TEST_F(MputTest, SecondRunOnTheSameDirectoryGetsLockError) {
  MakeRandomFile("tree/a", kBlk);
  Fault stall;
  stall.kind = Kind::kPart;
  stall.action = Fault::Action::kStall;
  stall.stall = std::chrono::milliseconds(2000);
  emulator().faults().Add(stall);
  RunResult first;
  std::thread t([&] { first = Run({"MputArchive", "--vault", "v", "--dir", "tree"}); });
  ASSERT_TRUE(emulator().requests().WaitUntil(
      [](const emu::RequestRecord& rec) { return rec.kind == Kind::kPart; }, 1,
      std::chrono::seconds(30)));
  RunResult second = Run({"MputArchive", "--vault", "v", "--dir", "tree"});
  t.join();
  EXPECT_EQ(second.exit_code, 1) << second.Describe();
  EXPECT_EQ(second.Out(),
            "[ERROR]another process is also uploading files in this dir, we have to exit\n");
  EXPECT_EQ(first.exit_code, 0) << first.Describe();
  EXPECT_EQ(StoredSha256("v", Path("tree/a")), FileSha256(Path("tree/a")));
}

}  // namespace
}  // namespace ostrel::e2e
