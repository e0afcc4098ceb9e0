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
#include "transfer/block_transform.h"
#include "transfer/block_pipeline.h"
#include "transfer/live_pipelines.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"
#include "transfer/stored_hash.h"
#include "transfer/task_etag.h"

namespace ostrel {

namespace {

// "resuming upload <id>: <n> of <m> blocks already stored": what a rerun
// takes up from its record.
// The bytes the archive of a file of `size` bytes holds.
int64_t StoredSize(const MputTarget& t, int64_t size) {
  return t.Transform != nullptr ? t.Transform->StoredSize(size) : size;
}

void LogResume(const MputTarget& t, const MputUpload& up, const FileNow& file) {
  int64_t stored = 0;
  for (const std::string& e : up.Etags) stored += e.empty() ? 0 : 1;
  int64_t blocks = static_cast<int64_t>(up.Etags.size());
  if (blocks == 0 && up.BlkSize > 0 && file.stated) {
    blocks = BlockCount(StoredSize(t, file.sb.st_size), up.BlkSize);
  }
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

// The file the walk saw, opened once for the attempt, and the archive's
// size (the file's, or its transformed form's): the file must be readable
// before an upload is opened on the service (a directory, a FIFO or a file
// without read permission would open an upload that no block could ever
// fill). The attempt's blocks read through this one open file.
Status OpenReadable(const MputTarget& t, std::unique_ptr<FileRangeReader>* file, int64_t* fsize) {
  Status st = FileRangeReader::Open(t.FilePath, file, t.Identity);
  if (st.ok()) st = (*file)->Size(fsize);
  if (st.ok()) *fsize = StoredSize(t, *fsize);
  return st;
}

// The file's size, read from a handle of the file the walk saw.
Status FileSize(const MputTarget& t, int64_t* fsize) {
  std::unique_ptr<FileRangeReader> file;
  Status st = FileRangeReader::Open(t.FilePath, &file, t.Identity);
  if (st.ok()) st = file->Size(fsize);
  return st;
}

// Opens a new upload on the service unless `up` continues one.
Status OpenUpload(const mputParam& params, MputUpload* up, int64_t fsize, std::string* session) {
  if (!up->UploadId.empty()) return Status::OK();
  MinitRetMessage ret;
  Status st = initMultiUpload(params, &ret);
  if (st.ok()) st = CheckBlockCount(params.Target, ret.UploadId, ret.BlkSize, fsize);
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
  const size_t segments = static_cast<size_t>(BlockCount(fsize, SentSegment(up->BlkSize)));
  if (up->Etags.empty()) {
    up->Etags.assign(static_cast<size_t>(blkcnt), std::string());
    up->Sent.assign(segments, std::nullopt);
    return Status::OK();
  }
  if (static_cast<int64_t>(up->Etags.size()) == blkcnt) {
    if (up->Sent.size() != segments) up->Sent.assign(segments, std::nullopt);
    return Status::OK();
  }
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
uploadRet Verified(const MputTarget& t, uploadRet ur, MputUpload* up, const FinishRetMessage& fin) {
  if (up->ResolvedEtag().empty()) {
    LOG_WARNF("mput [%s] as [%s:%s] not verified: the file could not be hashed",
              TermSafe(ur.FilePath), ur.Vault, TermSafe(ur.Archive));
    return ur;
  }
  ur.Etag = up->ResolvedEtag();
  std::string want = ur.Etag;
  if (BlockTransform* x = t.Transform) {
    // What was stored is the transformed file: its ETag is the transform's.
    int64_t size = 0;
    ur.Err = FileSize(t, &size);
    if (ur.Err.ok()) ur.Err = x->StoredEtag(t.FilePath, t.Identity, size, &want);
    if (!ur.Err.ok()) return ur;
  }
  ur.Err = CheckStoredEtag(ur.Vault, ur.Archive, fin.Etag, want);
  if (!ur.Err.ok()) ur.SessionId = fin.SessionId;
  return ur;
}

// The digests of every `segment` bytes of the file as it is now.
Status FileSegmentDigests(const MputTarget& t, int64_t fsize, int64_t segment,
                          std::vector<BlockDigest>* out) {
  std::unique_ptr<FileRangeReader> file;
  if (Status st = FileRangeReader::Open(t.FilePath, &file, t.Identity); !st.ok()) return st;
  file->SetRange(0, fsize);
  SegmentDigestReader digests(file.get(), segment);
  std::vector<char> buf(1 << 20);
  for (;;) {
    size_t got = 0;
    if (Status st = digests.Read(buf.data(), buf.size(), &got); !st.ok()) return st;
    if (got == 0) break;
  }
  *out = digests.Finish();
  return Status::OK();
}

// What the blocks carried must be the file the upload started from, or the
// finish would replace the archive with a torn copy: the digests of the
// bytes sent, composed as the file's ETag is, against the ETag taken before
// (blocks that are not made of whole ETag blocks: against the file's own
// segments, read again). A block an earlier run stored counts as the file
// holds it now. A file that could not be hashed leaves nothing to compare
// with (Verified warns).
Status CheckSent(const MputTarget& t, MputUpload* up, int64_t fsize) {
  // A transformed file's blocks are not the file's bytes: its transform
  // answers for them (Verified checks the stored archive against the
  // transform's ETag, and the caller the file's ETag after the upload).
  if (t.Transform != nullptr) return Status::OK();
  const int64_t segment = SentSegment(up->BlkSize);
  bool same = true;
  if (segment == BLKSIZE) {
    const std::string& want = up->ResolvedEtag();
    if (want.empty()) return Status::OK();
    std::vector<int64_t> unsent;
    for (size_t i = 0; i < up->Sent.size(); ++i) {
      if (!up->Sent[i]) unsent.push_back(static_cast<int64_t>(i));
    }
    std::vector<BlockDigest> now;
    if (!unsent.empty()) {
      if (Status st = FileBlockDigests(t.FilePath, fsize, unsent, &now); !st.ok()) return st;
    }
    std::vector<BlockDigest> all(up->Sent.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = up->Sent[i] ? *up->Sent[i] : now[i];
    same = ComposeEtag(fsize, all) == want;
  } else {
    std::vector<BlockDigest> now;
    if (Status st = FileSegmentDigests(t, fsize, segment, &now); !st.ok()) return st;
    same = now.size() == up->Sent.size();
    for (size_t i = 0; same && i < now.size(); ++i) same = !up->Sent[i] || *up->Sent[i] == now[i];
  }
  if (same) return Status::OK();
  return Status::Error(Sprintf("%s changed while it was sent: the upload is not finished, [%s:%s] "
                               "is left as it was",
                               t.FilePath, t.Vault, t.Archive));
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
    std::string continued;  // the upload the last attempt went on with
    // The last attempt's status is the result's Err, which the caller reads.
    (void)RunAttempts(
        RetryPolicyOf(Retried::kMput), [this] { return What(); },
        [&](int n) {
          MputUpload up = store_ != nullptr ? Resumed(n - 1) : AsGiven();
          continued = up.UploadId;
          ur = mput(p_, &up);
          if (store_ != nullptr) last_ = up;
          return ur.Err;
        },
        [&](const Status&) {
          if (continued.empty() || store_ == nullptr || restarted_) return false;
          DropUnknownUpload(continued);
          return true;
        });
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
        static_cast<int64_t>(up.Etags.size()) !=
            BlockCount(StoredSize(t_, file.sb.st_size), up.BlkSize)) {
      LOG_WARNF("resume record of [%s] holds %d block ETags for %d blocks: a new upload starts",
                t_.FilePath, static_cast<int64_t>(up.Etags.size()),
                BlockCount(StoredSize(t_, file.sb.st_size), up.BlkSize));
      store_->DeleteMputRecord(t_.Vault, t_.Archive, etag);
      up.Etags.clear();
      up.UploadId.clear();
    }
    if (attempt == 0 && !up.UploadId.empty()) LogResume(t_, up, file);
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

ErrInfo multiUploadData(const mputParam& params, MputUpload* up, int64_t fsize,
                        const FileRangeReader* opened) {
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
  o.record = params.Options.Resume && store != nullptr;
  o.db_interval = params.Options.DbInterval;
  o.finished_message = "upload finished";
  o.pool = params.Services.Pool;
  BlockPipeline pipeline(
      o,
      [&params, up, fsize, opened](int64_t b, int worker, BlockResult* out) {
        return multiUploadSingleBlock(params, *up, b, fsize, /*speedlimit=*/0, worker, out, opened);
      },
      [up](const BlockResult& done) {
        LOG_INFOF("seq%d ETag: %s\n", done.block, done.value);
        up->Etags[done.block] = done.value;
        const int64_t first = done.block * (up->BlkSize / SentSegment(up->BlkSize));
        for (size_t i = 0; i < done.digests.size(); ++i) {
          const size_t at = static_cast<size_t>(first) + i;
          if (at < up->Sent.size()) up->Sent[at] = done.digests[i];
        }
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
  std::unique_ptr<FileRangeReader> opened;
  if (Status st = OpenReadable(t, &opened, &fsize); !st.ok()) return Failed(ur, st);
  std::string session;
  if (Status st = OpenUpload(params, up, fsize, &session); !st.ok()) {
    uploadRet failed = Failed(ur, st, session);
    failed.EndsRun = RefusesEveryFile(st, /*vault_only=*/true);
    return failed;
  }
  if (t.Transform != nullptr && up->BlkSize != BLKSIZE) {
    // A transformed file is cut into blocks of BLKSIZE.
    return Failed(ur, Status::Error(Sprintf("the service's block size %d is not %d: %s cannot be "
                                            "stored in its blocks",
                                            up->BlkSize, BLKSIZE, t.FilePath)));
  }
  if (Status st = FitBlockList(t, up, fsize); !st.ok()) return Failed(ur, st);

  const ErrInfo report = multiUploadData(params, up, fsize, opened.get());
  if (!report.err.ok()) {
    LOG_ERROR("multi upload data, partnumber:", report.parnumber, ", status: ", report.status,
              ", error: ", report.err.message());
    uploadRet failed = Failed(ur, report.err, report.sessionid);
    failed.EndsRun = RefusesEveryFile(report.err, /*vault_only=*/false);
    return failed;
  }

  // With records the ETag is the record's key: the hash has ended before
  // the finish is sent.
  if (params.Options.Resume) up->ResolvedEtag();
  if (Status st = CheckSent(t, up, fsize); !st.ok()) {
    // Not finished: the record of this upload would only resume the torn
    // copy; the next run starts afresh.
    if (params.Options.Resume && params.Services.Store != nullptr && !up->ResolvedEtag().empty()) {
      params.Services.Store->DeleteMputRecord(t.Vault, t.Archive, up->ResolvedEtag());
    }
    return Failed(ur, st);
  }
  FinishRetMessage fin;
  if (Status st = finishMultiUpload(params, *up, &fin); !st.ok()) {
    uploadRet failed = Failed(ur, st, fin.SessionId);
    failed.EndsRun = RefusesEveryFile(st, /*vault_only=*/false);
    return failed;
  }
  ForgetRecord(params, up, fin);
  return Verified(t, ur, up, fin);
}

uploadRet mputWithRetry(const mputParam& params) { return MputTask(params).Run(); }

void LogMputFailure(const uploadRet& ur) {
  LOG_ERRORF("mput [%s] as [%s:%s] failed err=%s sessionid=%s", TermSafe(ur.FilePath),
             ur.Vault, TermSafe(ur.Archive), ur.Err.message(), ur.SessionId);
}

}  // namespace ostrel
