#include "transfer/mput.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/syserror.h"
#include "local/file_range.h"
#include "local/etag.h"
#include "log/logext.h"
#include "state/mput_record_mgr.h"
#include "transfer/archive_locks.h"

namespace ostrel {

namespace {

bool RetryableMput(int status) {
  return (status >= 500 && status <= 599) || status == 600 || status == 408;
}

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

Status FileSize(const std::string& path, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  *size = st.st_size;
  return Status::OK();
}

// What identifies a file's content version cheaply: a change of content
// changes the size, the modification time or the change time.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};
  struct timespec ctime = {};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

bool Stamp(const std::string& path, FileStamp* out) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  out->dev = st.st_dev;
  out->ino = st.st_ino;
  out->size = st.st_size;
  out->mtime = st.st_mtim;
  out->ctime = st.st_ctim;
  return true;
}

// The file's content ETag for the attempts of one task. Attempts follow each
// other at once (up to 100 of them, e.g. while another run holds the archive
// lock), so the hash of an unchanged file is kept instead of reading a large
// file again for every attempt. Start() hashes on a thread of its own while
// the upload runs; Get() waits for that hash.
//
// Thread safety: Get may be called from the task's thread and from its
// pipeline's collector; a mutex orders them.
class TaskEtag {
 public:
  ~TaskEtag() {
    if (worker_.joinable()) worker_.join();
  }

  void Start(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    if (worker_.joinable()) worker_.join();
    started_ = true;
    // A small file is hashed sooner than a thread starts and ends: a
    // directory of small files would otherwise start one more thread per file.
    struct stat sb;
    if (::stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size < kHashBesideFrom) {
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
    FileStamp now;
    if (!etag_.empty() && Stamp(path, &now) && now == stamp_) {
      *etag = etag_;
      return Status::OK();
    }
    return Compute(path, etag);
  }

 private:
  Status Compute(const std::string& path, std::string* etag) {
    etag_.clear();
    FileStamp before;
    const bool stamped = Stamp(path, &before);
    Status st = Etag(path, etag);
    if (!st.ok()) return st;
    FileStamp after;
    if (stamped && Stamp(path, &after) && after == before) {  // not changed while hashed
      stamp_ = after;
      etag_ = *etag;
    }
    return st;
  }

  std::mutex mu_;
  // Files from this size on are hashed on a thread of their own.
  static constexpr off_t kHashBesideFrom = 1 << 20;

  std::thread worker_;   // a hash started by Start, until Get joins it
  bool started_ = false;  // Start ran and Get has not taken its result yet
  Status async_status_;  // Start's result; written by the worker before it ends
  FileStamp stamp_;
  std::string etag_;
};

}  // namespace

// One attempt's pipeline. Every block is reported exactly once, on chRsp_ or
// chErr_, and every queue has room for every block, so no sender waits.
//
// Ends: the collector sets finished_ when all queued blocks are in (after
// queuing the final progress record); the error watcher sets error_occured_
// at the first failure (after storing it in errInfo_). Either one closes
// chReq_, which wakes the idle workers at once; a worker that finds a flag
// set takes no further block. When every worker has ended, the exit counter
// closes chRsp_ and chErr_ (releasing the collector and the watcher) and
// puts the report on chTask_.
class MputPipeline {
 public:
  MputPipeline(mputParam& params, mputRecordMgr* mrmgr, int64_t fsize, Chan<ErrInfo>& chTask)
      : params_(params),
        mrmgr_(mrmgr),
        fsize_(fsize),
        chTask_(chTask),
        blkcnt_(BlockCount(fsize, params.BlkSize)),
        chReq_(static_cast<size_t>(blkcnt_)),
        chRsp_(static_cast<size_t>(blkcnt_)),
        chErr_(static_cast<size_t>(blkcnt_)),
        chThreads_(static_cast<size_t>(params.Threads)) {}

  ~MputPipeline() {
    for (std::thread& t : threads_) t.join();
  }

  void Start() {
    LOG_INFO();
    LOG_INFOF("MultiUpload Uploading...\n");
    speedlimitThread_ = params_.LimitSpeed / params_.Threads;
    if (blkcnt_ != 0 && blkcnt_ < params_.Threads) speedlimitThread_ = params_.LimitSpeed / blkcnt_;
    for (int64_t i = 0; i < blkcnt_; ++i) {
      if (params_.Etags[i].empty()) {
        chReq_.Send(i);
        ++blksToUpload_;
      }
    }
    if (blksToUpload_ == 0) {
      chTask_.Send(ErrInfo{200, Status::OK(), 0, ""});
      return;
    }
    lastWriteDbTime_ = NowSeconds();
    // No more workers than blocks to send: a worker without a block would
    // only wait for the end, and a directory of small files would start and
    // end Threads-1 idle threads per file.
    workers_ = static_cast<int>(std::min<int64_t>(params_.Threads, blksToUpload_));
    threads_.reserve(static_cast<size_t>(workers_) + 3);
    for (int idx = 0; idx < workers_; ++idx) threads_.emplace_back([this, idx] { Worker(idx); });
    threads_.emplace_back([this] { Collector(); });
    threads_.emplace_back([this] { ExitCounter(); });
    threads_.emplace_back([this] { ErrorWatcher(); });
  }

 private:
  void Worker(int idx) {
    while (!finished_.load()) {
      if (error_occured_.load()) break;
      LOG_DEBUGF("thread %d start get req from chan:", idx);
      std::optional<int64_t> b = chReq_.Recv();
      if (!b) break;                        // the attempt has ended
      if (error_occured_.load()) break;     // send nothing more after a failure
      LOG_DEBUGF("thread %d got req: %d:", idx, *b);
      multiUploadSingleBlock(params_, *b, fsize_, speedlimitThread_, chRsp_, chErr_, idx);
    }
    chThreads_.Send(idx);
  }

  void RecordProgress() {
    if (mrmgr_ == nullptr) return;
    Status st = mrmgr_->RecordMputProcess(params_.Vault, params_.Archive, params_.FilePath,
                                          params_.UploadId, params_.ResolvedEtag(), params_.Etags);
    if (!st.ok()) LOG_WARN("record mput process", params_.Vault, params_.Archive, st.message());
  }

  void Collector() {
    int64_t finishedCnt = 0;
    while (!finished_.load() && !error_occured_.load()) {
      LOG_DEBUG("start get from rsp chan:");
      std::optional<ETagInfo> r = chRsp_.Recv();
      if (!r) break;  // released when the attempt has ended
      LOG_INFOF("seq%d ETag: %s\n", r->partnumber, r->etag);
      params_.Etags[r->partnumber] = r->etag;
      ++finishedCnt;
      if (params_.Resume) {
        const int64_t now = NowSeconds();
        if (params_.DbInterval + lastWriteDbTime_ < now) {
          RecordProgress();
          lastWriteDbTime_ = now;
        }
      }
      LOG_DEBUG("finish record chan:", r->partnumber);
      if (finishedCnt == blksToUpload_) {
        LOG_WARN("upload finished");
        // Queued before finished_ is set, so before the finish request can
        // queue the deletion of the same key.
        if (params_.Resume) RecordProgress();
        finished_.store(true);
        chReq_.Close();
      }
    }
  }

  void ExitCounter() {
    for (int exited = 0; exited < workers_; ++exited) {
      std::optional<int> idx = chThreads_.Recv();
      LOG_DEBUGF("thread %d exited", idx.value_or(-1));
    }
    chRsp_.Close();
    chErr_.Close();
    if (error_occured_.load()) {
      chTask_.Send(errInfo_);
    } else {
      chTask_.Send(ErrInfo{200, Status::OK(), 0, ""});
    }
  }

  void ErrorWatcher() {
    std::optional<ErrInfo> e = chErr_.Recv();
    if (!e) return;  // released: no block failed
    errInfo_ = std::move(*e);
    error_occured_.store(true);
    chReq_.Close();
  }

  mputParam& params_;
  mputRecordMgr* const mrmgr_;
  const int64_t fsize_;
  Chan<ErrInfo>& chTask_;
  const int64_t blkcnt_;
  int64_t blksToUpload_ = 0;
  int64_t speedlimitThread_ = 0;
  int64_t lastWriteDbTime_ = 0;  // collector only, after Start

  Chan<int64_t> chReq_;
  Chan<ETagInfo> chRsp_;
  Chan<ErrInfo> chErr_;
  Chan<int> chThreads_;
  int workers_ = 0;  // started by Start, before the exit counter
  std::atomic<bool> finished_{false};
  std::atomic<bool> error_occured_{false};
  ErrInfo errInfo_;  // written before error_occured_ is set

  std::vector<std::thread> threads_;
};

void MputPipelineDeleter::operator()(MputPipeline* p) const { delete p; }

MputPipelineHandle multiUploadData(mputParam& params, mputRecordMgr* mrmgr, int64_t fsize,
                                   Chan<ErrInfo>& chTask) {
  MputPipelineHandle p(new MputPipeline(params, mrmgr, fsize, chTask));
  p->Start();
  return p;
}

uploadRet mput(mputParam& params, mputRecordMgr* mrmgr, int* status) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;
  *status = 0;

  if (params.Threads < 1) {
    ur.Err = Status::Error(Sprintf("invalid thread number %d: must be at least 1", params.Threads));
    return ur;
  }

  ArchiveLockGuard lock(params.Locks, params.Vault, params.Archive);
  bool busy = false;
  if (Status st = lock.Lock(&busy); !st.ok()) {
    ur.Err = st;
    if (!busy) {  // not another run: retrying would not help
      LOG_ERRORF("cannot take the lock: %s", st.message());
      return ur;
    }
    *status = 600;
    LOG_ERROR("another process is uploading this archive, we have to exit");
    return ur;
  }

  // The file must be readable before an upload is opened on the service: a
  // directory, a FIFO or a file without read permission would open an
  // upload that no block could ever fill.
  int64_t fsize = 0;
  {
    std::unique_ptr<FileRangeReader> file;
    Status st = FileRangeReader::Open(params.FilePath, &file);
    if (st.ok()) st = file->Size(&fsize);
    if (!st.ok()) {
      ur.Err = st;
      return ur;
    }
  }

  if (params.UploadId.empty()) {
    MinitRetMessage ret;
    Status st = initMultiUpload(params, &ret, status);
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
    *status = 0;
    return ur;
  }

  const int64_t blkcnt = BlockCount(fsize, params.BlkSize);
  if (params.Etags.empty()) {
    params.Etags.assign(static_cast<size_t>(blkcnt), std::string());
  } else if (static_cast<int64_t>(params.Etags.size()) != blkcnt) {
    *status = 0;
    ur.Err = Status::Error(Sprintf(
        "the ETag list holds %d entries but %s has %d blocks of %d bytes: nothing sent",
        static_cast<int64_t>(params.Etags.size()), params.FilePath, blkcnt, params.BlkSize));
    LOG_ERROR(ur.Err.message());
    return ur;
  }

  Chan<ErrInfo> chTask(1);
  ErrInfo report;
  {
    MputPipelineHandle pipeline = multiUploadData(params, mrmgr, fsize, chTask);
    report = chTask.Recv().value_or(ErrInfo{0, Status::Error("upload pipeline ended without a report"), 0, ""});
  }
  if (!report.err.ok()) {
    LOG_ERROR("multi upload data, partnumber:", report.parnumber, ", status: ", report.status,
              ", error: ", report.err.message());
    ur.Err = report.err;
    ur.SessionId = report.sessionid;
    *status = report.status;
    return ur;
  }

  if (params.Resume) params.ResolvedEtag();  // the finish removes the record under it
  FinishRetMessage fin;
  Status st = finishMultiUpload(params, mrmgr, &fin, status);
  if (!st.ok()) {
    ur.Err = st;
    ur.SessionId = fin.SessionId;
  }
  return ur;
}

Status mputWithRetry(mputParam params, Chan<uploadRet>* retch, Chan<int>* taskLimiter,
                     mputRecordMgr* mrmgr) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;

  TaskEtag task_etag;
  // A resume record whose upload the service no longer knows (finished by
  // an earlier run whose reply, or whose deletion of the record, was lost to
  // an interrupt or a dropped connection; or expired) would fail every run
  // with 404 for ever. Such a record is dropped once and a new upload starts.
  bool restarted = false;
  bool skip_record = false;  // for the one attempt right after dropping it
  for (int attempt = 0; attempt < kMputAttempts; ++attempt) {
    bool from_record = false;
    params.EtagLater = nullptr;
    if (params.Resume && mrmgr != nullptr && attempt == 0 &&
        !mrmgr->store().MayHaveKeyPrefix(params.Vault + "|" + params.Archive + "|")) {
      // No record of this archive at all, so none for any content of the
      // file: nothing to resume. The upload starts at once and the file's
      // ETag, needed only as the key of its progress records, is hashed
      // beside it instead of before it.
      params.UploadId.clear();
      params.Etags.clear();
      params.Etag.clear();
      task_etag.Start(params.FilePath);
      params.EtagLater = [&task_etag, path = params.FilePath] {
        std::string etag;
        return task_etag.Get(path, &etag).ok() ? etag : std::string();
      };
    } else if (params.Resume && mrmgr != nullptr) {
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
      } else {
        params.UploadId.clear();
        params.Etags.clear();
      }
      params.Etag = est.ok() ? etag : std::string();
    }
    mputParam attempt_params = params;
    int status = 0;
    ur = mput(attempt_params, mrmgr, &status);
    skip_record = false;
    if (status == 404 && from_record && !restarted && !params.UploadId.empty()) {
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
    if (!RetryableMput(status)) break;
  }

  if (retch != nullptr) {
    retch->Send(ur);
  } else if (!ur.Err.ok()) {
    LOG_ERRORF("mput [%s] as [%s:%s] failed err=%s sessionid=%s", ur.FilePath, ur.Vault,
               ur.Archive, ur.Err.message(), ur.SessionId);
  }
  if (taskLimiter != nullptr) taskLimiter->Send(1);
  return ur.Err;
}

}  // namespace ostrel
