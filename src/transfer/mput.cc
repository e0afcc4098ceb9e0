#include "transfer/mput.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/term_text.h"
#include "local/file_range.h"
#include "local/etag.h"
#include "local/transfer_progress.h"
#include "log/logext.h"
#include "state/mput_record_mgr.h"
#include "transfer/archive_locks.h"
#include "transfer/block_pipeline.h"
#include "transfer/live_pipelines.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"
#include "transfer/stored_hash.h"

namespace ostrel {

namespace {

// The file's content ETag for the attempts of one task. Attempts follow each
// other at once (up to 100 of them, e.g. while another run holds the archive
// lock), so the hash of an unchanged file is kept instead of reading a large
// file again for every attempt. Start() hashes on a thread of its own while
// the upload runs; Get() waits for that hash.
//
// A hash the caller already has (the sync walk's) serves the same way while
// the file's stamp is unchanged.
//
// Thread safety: Get may be called from the task's thread and from its
// pipeline's collector; a mutex orders them.
class TaskEtag {
 public:
  explicit TaskEtag(StampedHash known) : known_(std::move(known)) {}
  ~TaskEtag() {
    if (worker_.joinable()) worker_.join();
  }

  // Starts the hash of the file whose status is `sb` (nullptr: it could not
  // be taken).
  void Start(const std::string& path, const struct stat* sb) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    started_ = true;
    const FileStamp now = sb != nullptr ? FileStamp::Of(*sb) : FileStamp();
    // A kept hash that holds, or a small file, is done sooner than a thread
    // starts and ends: a directory of small files would otherwise start one
    // more thread per file.
    if (known_.HoldsFor(now) ||
        (sb != nullptr && S_ISREG(sb->st_mode) && sb->st_size < kHashBesideFrom)) {
      std::string etag;
      async_status_ = EtagUnlessKept(path, now, &known_, &etag);
      return;
    }
    worker_ = std::thread([this, path, now] {
      std::string etag;
      async_status_ = EtagUnlessKept(path, now, &known_, &etag);
    });
  }

  // The ETag of the file, whose stamp is now `now`: the kept hash while it
  // holds, else a new one. A failure of Start's hash is returned once.
  Status Get(const std::string& path, const FileStamp& now, std::string* etag) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    if (started_) {
      started_ = false;
      Status st = std::move(async_status_);
      async_status_ = Status::OK();
      if (!st.ok()) return st;  // already logged by Etag
    }
    // The hash is kept only when the file's stamp can vouch for it later (a
    // file changed in the same clock tick as the hash would not show it).
    return EtagUnlessKept(path, now, &known_, etag);
  }

 private:
  std::mutex mu_;
  // Files from this size on are hashed on a thread of their own.
  static constexpr off_t kHashBesideFrom = 1 << 20;

  std::thread worker_;   // a hash started by Start, until Get joins it
  bool started_ = false;  // Start ran and Get has not taken its result yet
  Status async_status_;  // Start's result; written by the worker before it ends
  StampedHash known_;    // the last hash and the stamp it was taken at
};

// The local file as the task finds it before an attempt: one stat(2).
struct FileNow {
  bool stated = false;
  struct stat sb = {};

  static FileNow Of(const std::string& path) {
    FileNow f;
    f.stated = ::stat(path.c_str(), &f.sb) == 0;
    return f;
  }
  FileStamp stamp() const { return stated ? FileStamp::Of(sb) : FileStamp(); }
  const struct stat* status() const { return stated ? &sb : nullptr; }
};

// "resuming upload <id>: <n> of <m> blocks already stored": what a rerun
// takes up from its record.
void LogResume(const MputUpload& up, const FileNow& file) {
  int64_t stored = 0;
  for (const std::string& e : up.Etags) stored += e.empty() ? 0 : 1;
  int64_t blocks = static_cast<int64_t>(up.Etags.size());
  if (blocks == 0 && up.BlkSize > 0 && file.stated) blocks = BlockCount(file.sb.st_size, up.BlkSize);
  LOG_INFOF("resuming upload %s: %d of %d blocks already stored", up.UploadId, stored, blocks);
}

uploadRet ResultFor(const MputTarget& t) {
  uploadRet ur;
  ur.Vault = t.Vault;
  ur.Archive = t.Archive;
  ur.FilePath = t.FilePath;
  return ur;
}

uploadRet Failed(uploadRet ur, Status err, std::string session = std::string()) {
  ur.Err = std::move(err);
  ur.SessionId = std::move(session);
  return ur;
}

// The file's size, read from a handle of the file the walk saw: it must be
// readable before an upload is opened on the service (a directory, a FIFO or
// a file without read permission would open an upload that no block could
// ever fill).
Status ReadableSize(const MputTarget& t, int64_t* fsize) {
  std::unique_ptr<FileRangeReader> file;
  Status st = FileRangeReader::Open(t.FilePath, &file, t.Identity);
  if (st.ok()) st = file->Size(fsize);
  return st;
}

// Opens a new upload on the service unless `up` continues one.
Status OpenUpload(const mputParam& params, MputUpload* up, std::string* session) {
  if (!up->UploadId.empty()) return Status::OK();
  MinitRetMessage ret;
  Status st = initMultiUpload(params, &ret);
  if (!st.ok()) {
    *session = ret.SessionId;
    return st;
  }
  up->UploadId = ret.UploadId;
  up->BlkSize = ret.BlkSize;
  return Status::OK();
}

// Sizes an empty block list to the file's blocks; refuses a given list that
// does not fit them.
Status FitBlockList(const MputTarget& t, MputUpload* up, int64_t fsize) {
  if (up->BlkSize <= 0) {
    return Status::Error(Sprintf("invalid block size %d: must be above 0", up->BlkSize));
  }
  const int64_t blkcnt = BlockCount(fsize, up->BlkSize);
  if (up->Etags.empty()) {
    up->Etags.assign(static_cast<size_t>(blkcnt), std::string());
    return Status::OK();
  }
  if (static_cast<int64_t>(up->Etags.size()) == blkcnt) return Status::OK();
  Status err = Status::Error(
      Sprintf("the ETag list holds %d entries but %s has %d blocks of %d bytes: nothing sent",
              static_cast<int64_t>(up->Etags.size()), t.FilePath, blkcnt, up->BlkSize));
  LOG_ERROR(err.message());
  return err;
}

// The archive is stored: its resume record goes, queued behind any progress
// record of the same key. The record was written under the upload's own key;
// when the service names the archive differently (another vault text,
// another ETag scheme), the record of this finished upload must go all the
// same, or the next run would try to resume an upload that no longer exists.
void ForgetRecord(const mputParam& params, MputUpload* up, const FinishRetMessage& fin) {
  mputRecordMgr* store = params.Services.Store;
  if (!params.Options.Resume || store == nullptr) return;
  const MputTarget& t = params.Target;
  store->DeleteMputRecord(fin.Vault, t.Archive, fin.Etag);
  if (fin.Vault != t.Vault || fin.Etag != up->ResolvedEtag()) {
    store->DeleteMputRecord(t.Vault, t.Archive, up->ResolvedEtag());
  }
}

// The finish names what the service stored: it must be the file. A file
// that could not be hashed (logged there) leaves nothing to compare with.
uploadRet Verified(uploadRet ur, MputUpload* up, const FinishRetMessage& fin) {
  if (up->ResolvedEtag().empty()) {
    LOG_WARNF("mput [%s] as [%s:%s] not verified: the file could not be hashed",
              TermSafe(ur.FilePath), ur.Vault, TermSafe(ur.Archive));
    return ur;
  }
  ur.Etag = up->ResolvedEtag();
  ur.Err = CheckStoredEtag(ur.Vault, ur.Archive, fin.Etag, ur.Etag);
  if (!ur.Err.ok()) ur.SessionId = fin.SessionId;
  return ur;
}

// The task of one file: its attempts, and what one attempt hands the next.
class MputTask {
 public:
  explicit MputTask(const mputParam& params)
      : p_(params),
        t_(params.Target),
        store_(params.Options.Resume ? params.Services.Store : nullptr),
        etag_(params.Target.Walked) {}

  uploadRet Run() {
    // Without records the file's ETag serves only the check of the finish
    // reply: it is hashed beside the upload from the start.
    if (store_ == nullptr) etag_.Start(t_.FilePath, FileNow::Of(t_.FilePath).status());
    uploadRet ur = ResultFor(t_);
    RetryWait wait;
    for (int attempt = 0; attempt < kMputAttempts; ++attempt) {
      MputUpload up = store_ != nullptr ? Resumed(attempt) : AsGiven();
      const std::string continued = up.UploadId;
      ur = mput(p_, &up);
      if (store_ != nullptr) last_ = up;
      if (ur.Err.http_status() == 404 && !continued.empty() && store_ != nullptr && !restarted_) {
        DropUnknownUpload(continued);
        continue;
      }
      if (!wait.Again([this] { return What(); }, attempt + 1, kMputAttempts, ur.Err)) break;
    }
    return ur;
  }

 private:
  // The file's ETag once TaskEtag has it (hashed beside the upload); the
  // file is looked at again, so a change during the upload shows.
  std::function<std::string()> EtagLater() {
    return [this] {
      std::string etag;
      return etag_.Get(t_.FilePath, FileStamp::OfPath(t_.FilePath), &etag).ok() ? etag
                                                                              : std::string();
    };
  }

  // What the retry lines name.
  std::string What() const {
    return Sprintf("mput [%s] as [%s:%s]", TermSafe(t_.FilePath), t_.Vault, TermSafe(t_.Archive));
  }

  // Without records: every attempt starts from the command's upload.
  MputUpload AsGiven() {
    MputUpload up;
    up.UploadId = p_.Options.UploadId;
    up.Etags = p_.Options.Etags;
    up.EtagLater = EtagLater();
    return up;
  }

  // With records: where this attempt starts.
  MputUpload Resumed(int attempt) {
    if (attempt == 0 && !store_->MayHaveRecords(t_.Vault, t_.Archive)) {
      // No record of this archive at all, so none for any content of the
      // file: nothing to resume. The upload starts at once and the file's
      // ETag, needed only as the key of its progress records, is hashed
      // beside it instead of before it.
      etag_.Start(t_.FilePath, FileNow::Of(t_.FilePath).status());
      MputUpload up;
      up.EtagLater = EtagLater();
      return up;
    }
    // One hash serves both the lookup and the record key.
    const FileNow file = FileNow::Of(t_.FilePath);
    std::string etag;
    const Status est = etag_.Get(t_.FilePath, file.stamp(), &etag);
    // An attempt that opened or continued an upload saved its progress under
    // this key while it held the archive lock: the next one goes on from
    // there. So does the fresh upload that replaces a dropped record (whose
    // deletion may still be queued).
    const bool carry = last_ && est.ok() && !etag.empty() && etag == last_->ResolvedEtag() &&
                       (!last_->UploadId.empty() || dropped_just_now_);
    dropped_just_now_ = false;
    if (carry) {
      MputUpload up = std::move(*last_);
      last_.reset();
      return up;
    }
    MputUpload up;
    if (!est.ok()) return up;
    up.Etag = etag;
    mputUploadRecord rec;
    if (!store_->FetchMputProcess(t_.Vault, t_.Archive, etag, &rec).ok()) return up;
    up.UploadId = rec.UploadId;
    up.Etags = rec.Etags.value_or(std::vector<std::string>());
    if (!up.Etags.empty() && file.stated &&
        static_cast<int64_t>(up.Etags.size()) != BlockCount(file.sb.st_size, up.BlkSize)) {
      LOG_WARNF("resume record of [%s] holds %d block ETags for %d blocks: a new upload starts",
                t_.FilePath, static_cast<int64_t>(up.Etags.size()),
                BlockCount(file.sb.st_size, up.BlkSize));
      store_->DeleteMputRecord(t_.Vault, t_.Archive, etag);
      up.Etags.clear();
      up.UploadId.clear();
    }
    if (attempt == 0 && !up.UploadId.empty()) LogResume(up, file);
    return up;
  }

  // A resume record whose upload the service no longer knows (finished by
  // an earlier run whose reply, or whose deletion of the record, was lost to
  // an interrupt or a dropped connection; or expired) would fail every run
  // with 404 for ever. Such a record is dropped once and a new upload starts.
  void DropUnknownUpload(const std::string& upload_id) {
    LOG_WARNF("upload %s of [%s] is unknown to the service: its record is dropped and a new "
              "upload starts",
              upload_id, t_.FilePath);
    MputUpload fresh;
    fresh.Etag = last_->ResolvedEtag();
    store_->DeleteMputRecord(t_.Vault, t_.Archive, fresh.Etag);
    last_ = std::move(fresh);
    restarted_ = true;
    dropped_just_now_ = true;
  }

  const mputParam& p_;
  const MputTarget& t_;
  mputRecordMgr* const store_;  // nullptr: no records
  TaskEtag etag_;
  // The upload as the last attempt left it (with records only).
  std::optional<MputUpload> last_;
  bool restarted_ = false;  // an unknown upload was dropped once
  bool dropped_just_now_ = false;  // ... by the attempt that just ended
};

}  // namespace

ErrInfo multiUploadData(const mputParam& params, MputUpload* up, int64_t fsize) {
  LOG_INFO();
  LOG_INFOF("MultiUpload Uploading...\n");
  const MputTarget& t = params.Target;
  const int64_t blkcnt = BlockCount(fsize, up->BlkSize);
  std::vector<int64_t> blocks;
  for (int64_t i = 0; i < blkcnt; ++i) {
    if (up->Etags[i].empty()) blocks.push_back(i);
  }
  if (FileProgress* progress = params.Services.Progress; progress != nullptr) {
    // The attempt starts from the blocks sent before; what an earlier
    // attempt counted of the others is sent again.
    int64_t pending = 0;
    for (int64_t b : blocks) pending += std::min(up->BlkSize, fsize - b * up->BlkSize);
    progress->Restart(fsize - pending);
  }

  mputRecordMgr* store = params.Services.Store;
  BlockPipeline::Options o;
  o.threads = params.Options.Threads;
  o.total_blocks = blkcnt;
  o.speed_limit = params.Options.LimitSpeed;
  o.record = params.Options.Resume && store != nullptr;
  o.db_interval = params.Options.DbInterval;
  o.finished_message = "upload finished";
  o.pool = params.Services.Pool;
  BlockPipeline pipeline(
      o,
      [&params, up, fsize](int64_t b, int worker, int64_t share, BlockResult* out) {
        return multiUploadSingleBlock(params, *up, b, fsize, share, worker, out);
      },
      [up](const BlockResult& done) {
        LOG_INFOF("seq%d ETag: %s\n", done.block, done.value);
        up->Etags[done.block] = done.value;
      },
      [&t, up, store](bool) {
        Status st = store->RecordMputProcess(t.Vault, t.Archive, t.FilePath, up->UploadId,
                                             up->ResolvedEtag(), up->Etags);
        if (!st.ok()) LOG_WARN("record mput process", t.Vault, TermSafe(t.Archive), st.message());
      });
  BlockResult failure;
  Status st;
  {
    LivePipelines::Entry live(params.Services.Live, &pipeline);
    st = pipeline.Run(blocks, &failure);
  }
  if (st.ok()) return ErrInfo{200, Status::OK(), 0, ""};
  // The attempt's progress, every block done included, for the next
  // attempt or the next run.
  pipeline.SaveProgress();
  if (o.record) store->store().Flush();
  return ErrInfo{FailureStatus(st), st, failure.block, failure.sessionid};
}

uploadRet mput(const mputParam& params, MputUpload* up) {
  const MputTarget& t = params.Target;
  const uploadRet ur = ResultFor(t);
  if (params.Options.Threads < 1) {
    return Failed(ur, Status::Error(Sprintf("invalid thread number %d: must be at least 1",
                                            params.Options.Threads)));
  }

  ArchiveLockGuard lock(params.Services.Locks, t.Vault, t.Archive);
  if (Status st = lock.Lock(); !st.ok()) {
    // Busy (another run holds it) is retried; anything else would fail the
    // same way again.
    LogLockFailure(st, "another process is uploading this archive, we have to exit");
    return Failed(ur, st);
  }
  int64_t fsize = 0;
  if (Status st = ReadableSize(t, &fsize); !st.ok()) return Failed(ur, st);
  std::string session;
  if (Status st = OpenUpload(params, up, &session); !st.ok()) return Failed(ur, st, session);
  if (Status st = FitBlockList(t, up, fsize); !st.ok()) return Failed(ur, st);

  const ErrInfo report = multiUploadData(params, up, fsize);
  if (!report.err.ok()) {
    LOG_ERROR("multi upload data, partnumber:", report.parnumber, ", status: ", report.status,
              ", error: ", report.err.message());
    return Failed(ur, report.err, report.sessionid);
  }

  // With records the ETag is the record's key: the hash has ended before
  // the finish is sent.
  if (params.Options.Resume) up->ResolvedEtag();
  FinishRetMessage fin;
  if (Status st = finishMultiUpload(params, *up, &fin); !st.ok()) {
    return Failed(ur, st, fin.SessionId);
  }
  ForgetRecord(params, up, fin);
  return Verified(ur, up, fin);
}

uploadRet mputWithRetry(const mputParam& params) { return MputTask(params).Run(); }

void LogMputFailure(const uploadRet& ur) {
  LOG_ERRORF("mput [%s] as [%s:%s] failed err=%s sessionid=%s", TermSafe(ur.FilePath),
             ur.Vault, TermSafe(ur.Archive), ur.Err.message(), ur.SessionId);
}

}  // namespace ostrel
