#include "transfer/mput.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/syserror.h"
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

Status FileSize(const std::string& path, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  *size = st.st_size;
  return Status::OK();
}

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

  void Start(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    started_ = true;
    struct stat sb;
    const bool stated = ::stat(path.c_str(), &sb) == 0;
    if (known_.HoldsFor(stated ? FileStamp::Of(sb) : FileStamp())) {
      async_status_ = Status::OK();
      return;  // Get finds it, as it finds a hash of its own
    }
    // A small file is hashed sooner than a thread starts and ends: a
    // directory of small files would otherwise start one more thread per file.
    if (stated && S_ISREG(sb.st_mode) && sb.st_size < kHashBesideFrom) {
      std::string etag;
      async_status_ = Compute(path, &etag);
      return;
    }
    worker_ = std::thread([this, path] {
      std::string etag;
      async_status_ = Compute(path, &etag);
    });
  }

  Status Get(const std::string& path, std::string* etag) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    if (started_) {
      started_ = false;
      Status st = std::move(async_status_);
      async_status_ = Status::OK();
      if (!st.ok()) return st;  // already logged by Etag
    }
    if (known_.HoldsFor(FileStamp::OfPath(path))) {
      *etag = known_.etag;
      return Status::OK();
    }
    return Compute(path, etag);
  }

 private:
  // The hash is kept only when the file's stamp can vouch for it later (a
  // file changed in the same clock tick as the hash would not show it).
  Status Compute(const std::string& path, std::string* etag) { return Etag(path, etag, &known_); }

  std::mutex mu_;
  // Files from this size on are hashed on a thread of their own.
  static constexpr off_t kHashBesideFrom = 1 << 20;

  std::thread worker_;   // a hash started by Start, until Get joins it
  bool started_ = false;  // Start ran and Get has not taken its result yet
  Status async_status_;  // Start's result; written by the worker before it ends
  StampedHash known_;    // the last hash and the stamp it was taken at
};

// "resuming upload <id>: <n> of <m> blocks already stored": what a rerun
// takes up from its record.
void LogResume(const mputParam& params) {
  int64_t stored = 0;
  for (const std::string& e : params.Etags) stored += e.empty() ? 0 : 1;
  int64_t blocks = static_cast<int64_t>(params.Etags.size());
  int64_t fsize = 0;
  if (blocks == 0 && params.BlkSize > 0 && FileSize(params.FilePath, &fsize).ok()) {
    blocks = BlockCount(fsize, params.BlkSize);
  }
  LOG_INFOF("resuming upload %s: %d of %d blocks already stored", params.UploadId, stored, blocks);
}

}  // namespace

ErrInfo multiUploadData(mputParam& params, mputRecordMgr* mrmgr, int64_t fsize) {
  LOG_INFO();
  LOG_INFOF("MultiUpload Uploading...\n");
  const int64_t blkcnt = BlockCount(fsize, params.BlkSize);
  std::vector<int64_t> blocks;
  for (int64_t i = 0; i < blkcnt; ++i) {
    if (params.Etags[i].empty()) blocks.push_back(i);
  }
  if (params.Progress != nullptr) {
    // The attempt starts from the blocks sent before; what an earlier
    // attempt counted of the others is sent again.
    int64_t pending = 0;
    for (int64_t b : blocks) pending += std::min(params.BlkSize, fsize - b * params.BlkSize);
    params.Progress->Restart(fsize - pending);
  }

  BlockPipeline::Options o;
  o.threads = params.Threads;
  o.total_blocks = blkcnt;
  o.speed_limit = params.LimitSpeed;
  o.record = params.Resume && mrmgr != nullptr;
  o.db_interval = params.DbInterval;
  o.finished_message = "upload finished";
  o.pool = params.Pool;
  BlockPipeline pipeline(
      o,
      [&params, fsize](int64_t b, int worker, int64_t share, BlockResult* out) {
        return multiUploadSingleBlock(params, b, fsize, share, worker, out);
      },
      [&params](const BlockResult& done) {
        LOG_INFOF("seq%d ETag: %s\n", done.block, done.value);
        params.Etags[done.block] = done.value;
      },
      [&params, mrmgr](bool) {
        Status st = mrmgr->RecordMputProcess(params.Vault, params.Archive, params.FilePath,
                                             params.UploadId, params.ResolvedEtag(), params.Etags);
        if (!st.ok()) LOG_WARN("record mput process", params.Vault, params.Archive, st.message());
      });
  BlockResult failure;
  Status st;
  {
    LivePipelines::Entry live(params.Live, &pipeline);
    st = pipeline.Run(blocks, &failure);
  }
  if (st.ok()) return ErrInfo{200, Status::OK(), 0, ""};
  // The attempt's progress, every block done included, for the next
  // attempt (which reads it back) or the next run.
  pipeline.SaveProgress();
  if (o.record) mrmgr->store().Flush();
  return ErrInfo{FailureStatus(st), st, failure.block, failure.sessionid};
}

uploadRet mput(mputParam& params, mputRecordMgr* mrmgr) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;

  if (params.Threads < 1) {
    ur.Err = Status::Error(Sprintf("invalid thread number %d: must be at least 1", params.Threads));
    return ur;
  }

  ArchiveLockGuard lock(params.Locks, params.Vault, params.Archive);
  if (Status st = lock.Lock(); !st.ok()) {
    // Busy (another run holds it) is retried; anything else would fail the
    // same way again.
    ur.Err = st;
    LogLockFailure(st, "another process is uploading this archive, we have to exit");
    return ur;
  }

  // The file must be readable before an upload is opened on the service: a
  // directory, a FIFO or a file without read permission would open an
  // upload that no block could ever fill.
  int64_t fsize = 0;
  {
    std::unique_ptr<FileRangeReader> file;
    Status st = FileRangeReader::Open(params.FilePath, &file, params.Identity);
    if (st.ok()) st = file->Size(&fsize);
    if (!st.ok()) {
      ur.Err = st;
      return ur;
    }
  }

  if (params.UploadId.empty()) {
    MinitRetMessage ret;
    Status st = initMultiUpload(params, &ret);
    if (!st.ok()) {
      ur.Err = st;
      ur.SessionId = ret.SessionId;
      return ur;
    }
    params.UploadId = ret.UploadId;
    params.BlkSize = ret.BlkSize;
  }
  if (params.BlkSize <= 0) {
    ur.Err = Status::Error(Sprintf("invalid block size %d: must be above 0", params.BlkSize));
    return ur;
  }

  const int64_t blkcnt = BlockCount(fsize, params.BlkSize);
  if (params.Etags.empty()) {
    params.Etags.assign(static_cast<size_t>(blkcnt), std::string());
  } else if (static_cast<int64_t>(params.Etags.size()) != blkcnt) {
    ur.Err = Status::Error(Sprintf(
        "the ETag list holds %d entries but %s has %d blocks of %d bytes: nothing sent",
        static_cast<int64_t>(params.Etags.size()), params.FilePath, blkcnt, params.BlkSize));
    LOG_ERROR(ur.Err.message());
    return ur;
  }

  const ErrInfo report = multiUploadData(params, mrmgr, fsize);
  if (!report.err.ok()) {
    LOG_ERROR("multi upload data, partnumber:", report.parnumber, ", status: ", report.status,
              ", error: ", report.err.message());
    ur.Err = report.err;
    ur.SessionId = report.sessionid;
    return ur;
  }

  if (params.Resume) params.ResolvedEtag();  // the finish removes the record under it
  FinishRetMessage fin;
  Status st = finishMultiUpload(params, mrmgr, &fin);
  if (!st.ok()) {
    ur.Err = st;
    ur.SessionId = fin.SessionId;
    return ur;
  }
  // The finish names what the service stored: it must be the file. A file
  // that could not be hashed (logged there) leaves nothing to compare with.
  if (params.ResolvedEtag().empty()) {
    LOG_WARNF("mput [%s] as [%s:%s] not verified: the file could not be hashed",
              params.FilePath, params.Vault, params.Archive);
    return ur;
  }
  ur.Etag = params.ResolvedEtag();
  ur.Err = CheckStoredEtag(params.Vault, params.Archive, fin.Etag, ur.Etag);
  if (!ur.Err.ok()) ur.SessionId = fin.SessionId;
  return ur;
}

uploadRet mputWithRetry(mputParam params, mputRecordMgr* mrmgr) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;

  TaskEtag task_etag(std::move(params.Walked));
  // A resume record whose upload the service no longer knows (finished by
  // an earlier run whose reply, or whose deletion of the record, was lost to
  // an interrupt or a dropped connection; or expired) would fail every run
  // with 404 for ever. Such a record is dropped once and a new upload starts.
  bool restarted = false;
  bool skip_record = false;  // for the one attempt right after dropping it
  RetryWait wait;
  const std::string what =
      Sprintf("mput [%s] as [%s:%s]", params.FilePath, params.Vault, params.Archive);
  // The file's ETag once TaskEtag has it (hashed beside the upload).
  const auto etag_later = [&task_etag, path = params.FilePath] {
    std::string etag;
    return task_etag.Get(path, &etag).ok() ? etag : std::string();
  };
  // Without records the file's ETag serves only the check of the finish
  // reply: it is hashed beside the upload from the start.
  if (!params.Resume || mrmgr == nullptr) task_etag.Start(params.FilePath);
  for (int attempt = 0; attempt < kMputAttempts; ++attempt) {
    bool from_record = false;
    params.EtagLater = nullptr;
    if (!params.Resume || mrmgr == nullptr) {
      params.Etag.clear();
      params.EtagLater = etag_later;
    } else if (attempt == 0 &&
               !mrmgr->MayHaveRecords(params.Vault, params.Archive)) {
      // No record of this archive at all, so none for any content of the
      // file: nothing to resume. The upload starts at once and the file's
      // ETag, needed only as the key of its progress records, is hashed
      // beside it instead of before it.
      params.UploadId.clear();
      params.Etags.clear();
      params.Etag.clear();
      task_etag.Start(params.FilePath);
      params.EtagLater = etag_later;
    } else {
      // One hash serves both the lookup and the record key.
      std::string etag;
      Status est = task_etag.Get(params.FilePath, &etag);
      mputUploadRecord rec;
      if (est.ok() && !skip_record &&
          mrmgr->FetchMputProcess(params.Vault, params.Archive, etag, &rec).ok()) {
        from_record = true;
        params.Etags = rec.Etags.value_or(std::vector<std::string>());
        params.UploadId = rec.UploadId;
        int64_t fsize = 0;
        if (!params.Etags.empty() && params.BlkSize > 0 &&
            FileSize(params.FilePath, &fsize).ok() &&
            static_cast<int64_t>(params.Etags.size()) != BlockCount(fsize, params.BlkSize)) {
          LOG_WARNF("resume record of [%s] holds %d block ETags for %d blocks: a new upload starts",
                    params.FilePath, static_cast<int64_t>(params.Etags.size()),
                    BlockCount(fsize, params.BlkSize));
          mrmgr->DeleteMputRecord(params.Vault, params.Archive, etag);
          params.Etags.clear();
          params.UploadId.clear();
        }
        if (attempt == 0 && !params.UploadId.empty()) LogResume(params);
      } else {
        params.UploadId.clear();
        params.Etags.clear();
      }
      params.Etag = est.ok() ? etag : std::string();
    }
    mputParam attempt_params = params;
    ur = mput(attempt_params, mrmgr);
    skip_record = false;
    if (ur.Err.http_status() == 404 && from_record && !restarted && !params.UploadId.empty()) {
      LOG_WARNF("upload %s of [%s] is unknown to the service: its record is dropped and a new "
                "upload starts",
                params.UploadId, params.FilePath);
      mrmgr->DeleteMputRecord(params.Vault, params.Archive, params.Etag);
      params.UploadId.clear();
      params.Etags.clear();
      restarted = true;
      skip_record = true;
      continue;
    }
    if (!wait.Again(what, attempt + 1, kMputAttempts, ur.Err)) break;
  }

  return ur;
}

void LogMputFailure(const uploadRet& ur) {
  LOG_ERRORF("mput [%s] as [%s:%s] failed err=%s sessionid=%s", ur.FilePath, ur.Vault,
             ur.Archive, ur.Err.message(), ur.SessionId);
}

}  // namespace ostrel
