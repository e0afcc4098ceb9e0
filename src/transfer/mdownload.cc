#include "transfer/mdownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/syserror.h"
#include "base/term_text.h"
#include "base/writer.h"
#include "local/progress.h"
#include "local/ratelimit.h"
#include "local/transfer_progress.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/proxy_exchange.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "state/mdownload_record_mgr.h"
#include "transfer/live_pipelines.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"

namespace ostrel {

namespace {

// Limits of the probe and of every block: no connect or send limit beyond
// curl's own, but a reply that stays silent for `idle` fails.
HttpLimits DownloadLimits(std::chrono::milliseconds idle) {
  HttpLimits l;
  l.reply_idle = idle;
  return l;
}

// Go's strconv.ParseInt(s, 10, 64) for a Content-Length value: decimal
// digits with an optional sign. *v gets the parser's value (0 on a syntax
// error, the nearest limit when out of range).
Status ParseContentLength(const std::string& s, int64_t* v) {
  *v = 0;
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) {
    return Status::Error("strconv.ParseInt: parsing " + GoQuote(s) + ": invalid syntax");
  }
  uint64_t acc = 0;
  bool range = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return Status::Error("strconv.ParseInt: parsing " + GoQuote(s) + ": invalid syntax");
    }
    if (acc > (UINT64_MAX - 9) / 10) range = true;
    if (!range) acc = acc * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (range || acc > limit) {
    *v = neg ? INT64_MIN : INT64_MAX;
    return Status::Error("strconv.ParseInt: parsing " + GoQuote(s) + ": value out of range");
  }
  *v = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return Status::OK();
}

// The destination of one block's reply body: the shared local file at the
// block's offset, written with pwrite in pieces of at least 1 MiB (or the
// whole block), the last piece by Close.
//
// Before the first byte it checks what the reply says it carries: a
// Content-Length other than the block's length (a server that ignored Range
// and sends the whole archive) or a Content-Range that does not start at the
// block fails the block before anything is written. It never writes past
// the block's end. The file is opened at the first byte, under the
// download's shared mutex, created with mode 0666 (less the umask) and never shortened.
//
// The three kinds of failure are kept apart so the caller reports them with
// their own status: reply_error (600), open_error and write_error (-1).
class BlockFileSink : public Writer {
 public:
  // The file is written in pieces of this size (or the whole block when it
  // is shorter).
  static constexpr int64_t kPiece = 1 << 20;

  // `given_fd` >= 0: the file is that descriptor, borrowed (never opened
  // by name, never closed here); `write_errno`: where the errno of the
  // first failed write goes (nullptr: nowhere).
  BlockFileSink(const std::string& path, int given_fd, std::atomic<int>* write_errno,
                std::mutex* open_mu, int64_t partnumber, int64_t start, int64_t length,
                const HttpResponse* resp)
      : path_(path),
        borrowed_(given_fd >= 0),
        write_errno_(write_errno),
        open_mu_(open_mu),
        partnumber_(partnumber),
        start_(start),
        length_(length),
        resp_(resp),
        fd_(given_fd) {}
  ~BlockFileSink() override {
    if (fd_ >= 0 && !borrowed_) close(fd_);
  }
  BlockFileSink(const BlockFileSink&) = delete;
  BlockFileSink& operator=(const BlockFileSink&) = delete;

  Status Write(std::string_view data) override {
    if (!checked_) {
      checked_ = true;
      reply_error_ = CheckReply();
    }
    if (!reply_error_.ok()) return reply_error_;
    if (static_cast<int64_t>(data.size()) > length_ - written_) {
      reply_error_ = Status::Error(
          Sprintf("reply to block %d is longer than the block's %d bytes", partnumber_, length_));
      return reply_error_;
    }
    if (fd_ < 0) {
      std::lock_guard<std::mutex> l(*open_mu_);
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd_ < 0) {
        open_error_ = PathError("open", path_, errno);
        return open_error_;
      }
    }
    sha1_.Update(data);
    written_ += static_cast<int64_t>(data.size());
    // The HTTP layer hands over what each read of the socket gave (16 KiB
    // and less on a fast link): gathered into pieces of kPiece bytes, the
    // file sees a few large writes per block, and the workers of one file
    // contend for its inode a few times per block, not once per read.
    const size_t piece = static_cast<size_t>(std::min<int64_t>(kPiece, length_));
    while (!data.empty()) {
      if (pending_.empty() && data.size() >= piece) {
        const size_t whole = data.size() - data.size() % piece;
        if (Status st = WriteOut(data.substr(0, whole)); !st.ok()) return st;
        data.remove_prefix(whole);
        continue;
      }
      if (pending_.capacity() < piece) pending_.reserve(piece);
      const size_t take = std::min(piece - pending_.size(), data.size());
      pending_.append(data.data(), take);
      data.remove_prefix(take);
      if (pending_.size() == piece) {
        if (Status st = Flush(); !st.ok()) return st;
      }
    }
    return Status::OK();
  }

  // The SHA-1 of the bytes written; the sink is spent afterwards.
  BlockDigest Digest() { return sha1_.Finish(); }

  // Closes the file (once), reporting a failure of the close as a write
  // failure: on some file systems the last write errors surface only here.
  // Bytes still gathered are written first: the block is on disk after it.
  Status Close() {
    if (fd_ >= 0 && write_error_.ok()) (void)Flush();
    if (fd_ < 0 || borrowed_) return write_error_;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) {
      KeepErrno(errno);
      write_error_ = PathError("close", path_, errno);
    }
    return write_error_;
  }

  int64_t written() const { return written_; }
  const Status& open_error() const { return open_error_; }
  const Status& write_error() const { return write_error_; }

 private:
  // The reply's headers are complete before its first body byte.
  Status CheckReply() const {
    const std::string cl = resp_->headers.Get("Content-Length");
    if (!cl.empty()) {
      int64_t n = 0;
      if (!ParseContentLength(cl, &n).ok() || n != length_) {
        return Status::Error(Sprintf("reply to block %d carries %s bytes, not the block's %d",
                                     partnumber_, cl, length_));
      }
    }
    const std::string cr = resp_->headers.Get("Content-Range");
    if (!cr.empty()) {
      const std::string want = Sprintf("bytes %d-%d/", start_, start_ + length_ - 1);
      if (cr.compare(0, want.size(), want) != 0) {
        return Status::Error(Sprintf("reply to block %d carries the range %q, not bytes %d-%d",
                                     partnumber_, cr, start_, start_ + length_ - 1));
      }
    }
    return Status::OK();
  }

  // Writes `data` at the next offset of the block on disk.
  Status WriteOut(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = pwrite(fd_, data.data(), data.size(), start_ + on_disk_);
      if (n < 0) {
        if (errno == EINTR) continue;
        KeepErrno(errno);
        write_error_ = PathError("write", path_, errno);
        return write_error_;
      }
      on_disk_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  Status Flush() {
    Status st = WriteOut(pending_);
    pending_.clear();
    return st;
  }

  void KeepErrno(int e) {
    int none = 0;
    if (write_errno_ != nullptr) write_errno_->compare_exchange_strong(none, e);
  }

  const std::string& path_;
  const bool borrowed_;
  std::atomic<int>* const write_errno_;
  std::mutex* open_mu_;
  const int64_t partnumber_;
  const int64_t start_;
  const int64_t length_;
  const HttpResponse* resp_;
  int fd_ = -1;
  int64_t written_ = 0;  // taken from the reply
  int64_t on_disk_ = 0;  // of them, written to the file
  // Taken but not yet written: less than one piece.
  std::string pending_;
  BlockSha1 sha1_;  // of the bytes as they are written, for the archive's ETag
  bool checked_ = false;
  Status reply_error_;
  Status open_error_;
  Status write_error_;
};

}  // namespace

int64_t MdownloadBlockCount(int64_t archiveSize) {
  if (archiveSize <= 0) return 0;
  return archiveSize / BLKSIZE + (archiveSize % BLKSIZE != 0 ? 1 : 0);
}

void BlockByteRange(int64_t partnumber, int64_t archiveSize, int64_t* start, int64_t* end) {
  *start = (partnumber - 1) * BLKSIZE;
  *end = archiveSize - *start < BLKSIZE ? archiveSize - 1 : partnumber * BLKSIZE - 1;
}

bool SanitizeResumeList(std::vector<int64_t>* list, int64_t archiveSize, int64_t fileSize) {
  const int64_t blocks = MdownloadBlockCount(archiveSize);
  if (static_cast<int64_t>(list->size()) != blocks + 1) return false;
  std::vector<int64_t>& l = *list;
  l[0] = 0;
  for (int64_t n = 1; n <= blocks; ++n) {
    if (l[n] == 0) continue;
    int64_t start = 0, end = 0;
    BlockByteRange(n, archiveSize, &start, &end);
    if (l[n] != n || end >= fileSize) l[n] = 0;
  }
  return true;
}

Status fetchArchiveSize(const std::string& vault, const std::string& archive, int64_t expires,
                        bool auth, const Config& cfg, int64_t* archiveSize) {
  *archiveSize = 0;
  // The URL carries the signature: it goes to the debug log only, never to
  // standard output.
  ProxyCall call;
  call.build_texts = kProxyLogEveryStep;
  call.send_error = "DownloadArchive: ";
  call.limits = DownloadLimits(kDownloadIdleLimit);
  HttpResponse resp;
  if (Status st = ProxyExchange(cfg, ArchiveDownload("HEAD", vault, archive, auth, expires, true),
                                call, &resp);
      !st.ok()) {
    return st;
  }
  if (resp.status != 200) {
    return Status::Reply(resp.status, Sprintf("StatusCode: %d X-SessionId: %s ", resp.status,
                                              resp.headers.Get("X-SessionId")));
  }
  int64_t size = 0;
  Status parsed = ParseContentLength(resp.headers.Get("Content-Length"), &size);
  if (parsed.ok() && size < 0) {
    // A negative length is no size at all: no block could be planned from it.
    parsed = Status::Error("strconv.ParseInt: parsing " +
                           GoQuote(resp.headers.Get("Content-Length")) + ": negative size");
  }
  if (!parsed.ok()) {
    LOG_ERROR(parsed.message());
    *archiveSize = size;
    return parsed;
  }
  LOG_INFO("archiveSize:", size);
  *archiveSize = size;
  return Status::OK();
}

Status DownloadBlock(const mdownloadParam& p, int64_t partnumber, int64_t archiveSize,
                     int thread_idx, std::mutex& mu, BlockResult* out) {
  int64_t start = 0, end = 0;
  BlockByteRange(partnumber, archiveSize, &start, &end);
  const int64_t length = end - start + 1;
  HttpResponse resp;
  BlockFileSink file(p.Saveas, p.SaveFd, p.WriteErrno, &mu, partnumber, start, length, &resp);
  CountedWriter counted(&file, length, false);  // the run's status line counts what is written
  counted.CountInto(p.Progress);
  std::unique_ptr<Writer> limiter;

  ProxyCall call;
  call.build_texts = {"auth failed: ", nullptr, "DNS resolve error: "};
  call.limits = DownloadLimits(p.IdleLimit);
  call.body.sink = LimitWriter(&counted, p.RunLimit, 0, &limiter);
  call.body.max_bytes = length;
  // Our own limit holds the bytes back: the speed floor is not the service's.
  if (call.body.sink != &counted) call.limits->speed_floor = false;
  call.prepare = [&](HttpRequest* req) {
    req->headers.Add("Range", Sprintf("bytes=%d-%d", start, end));
  };
  bool built = false;
  const Status sent =
      ProxyExchange(*p.Cfg, ArchiveDownload("GET", p.Vault, p.Archive, p.Auth, p.Expires, false),
                    call, &resp, &built);
  if (!sent.ok()) {
    if (!built) return sent;  // logged by the step that failed
    if (!file.open_error().ok()) {
      LOG_ERROR("MDownloadArchive: ", file.open_error().message());
      return file.open_error();
    }
    if (!file.write_error().ok()) {
      LOG_ERRORF("MDownloadArchive: write localfile[%s] failed: %s\n", TermSafe(p.Saveas),
                 file.write_error().message());
      return file.write_error();
    }
    LOG_ERROR("MDownloadArchive: ", sent.message());
    return sent;
  }
  if (resp.status == 200 || resp.status == 206) {
    if (Status st = file.Close(); !st.ok()) {
      LOG_ERRORF("MDownloadArchive: write localfile[%s] failed: %s\n", TermSafe(p.Saveas),
                 st.message());
      return st;
    }
    if (file.written() != length) {
      // A body that ended early would leave a hole recorded as done.
      Status short_body = Status::NoReply(Sprintf("reply to block %d ended after %d of %d bytes",
                                                  partnumber, file.written(), length));
      LOG_ERROR("MDownloadArchive: ", short_body.message());
      return short_body;
    }
    LOG_DEBUGF("thread %d req finish download into rsp chan: %d", thread_idx, partnumber);
    out->bytes = length;
    const BlockDigest digest = file.Digest();
    out->value.assign(reinterpret_cast<const char*>(digest.data()), digest.size());
    return Status::OK();
  }
  out->sessionid = resp.headers.Get("X-SessionId");
  LogFailureBody(resp.body);
  std::string text = Sprintf("thread_idx: %d X-SessionId: %s ", thread_idx, out->sessionid);
  ProxyMessage m;
  if (DecodeReply(resp.body, &m).ok() && !m.ErrMsg.empty()) text += "reason: " + TermSafe(m.ErrMsg);
  return Status::Reply(resp.status, std::move(text));
}

namespace {

// The blocks of `list` not marked written: what an attempt fetches.
std::vector<int64_t> BlocksToFetch(const std::vector<int64_t>& list) {
  std::vector<int64_t> todo;
  for (size_t n = 1; n < list.size(); ++n) {
    if (list[n] == 0) todo.push_back(static_cast<int64_t>(n));
  }
  return todo;
}

// The bytes of the blocks `todo` of an archive of `archiveSize` bytes.
int64_t BytesOf(const std::vector<int64_t>& todo, int64_t archiveSize) {
  int64_t bytes = 0;
  for (int64_t n : todo) {
    int64_t start = 0, end = 0;
    BlockByteRange(n, archiveSize, &start, &end);
    bytes += end - start + 1;
  }
  return bytes;
}

BlockPipeline::Options PipelineOptions(const mdownloadParam& p) {
  BlockPipeline::Options o;
  o.threads = p.Threads;
  o.record = p.Resume;
  o.db_interval = p.DbInterval;
  o.finished_message = p.Quiet ? "" : "download finished";
  o.pool = p.Pool;
  return o;
}

// Marks a written block in `list` and keeps the digest its worker hashed.
void MarkWritten(const BlockResult& done, std::vector<int64_t>* list, BlockDigests* digests) {
  (*list)[static_cast<size_t>(done.block)] = done.block;
  if (digests != nullptr && done.value.size() == sizeof(BlockDigest)) {
    BlockDigest& d = (*digests)[static_cast<size_t>(done.block - 1)].emplace();
    std::memcpy(d.data(), done.value.data(), d.size());
  }
}

// Records the blocks written so far under `record_path`. A failure is a
// warning: the download goes on, and the next record may succeed.
Status RecordProgress(MDownloadRecordMgr* mrmgr, const mdownloadParam& p,
                      const std::string& record_path, const std::vector<int64_t>& list,
                      bool last) {
  Status st = mrmgr->RecordMdownloadProcess(p.Vault, p.Archive, record_path, list);
  if (!st.ok()) {
    LOG_WARN(last ? "record mdownload process " : "record mdownload process", p.Vault, TermSafe(p.Archive),
             st.message());
  }
  return st;
}

}  // namespace

Status mdownloadData(MDownloadRecordMgr* mrmgr, const mdownloadParam& p, int64_t archiveSize,
                     std::vector<int64_t>* finishedBlocks, Status* recorded,
                     BlockDigests* digests) {
  *recorded = Status::OK();
  if (!p.Quiet) {
    LOG_INFO();
    LOG_INFOF("Downloading...\n");
  }
  const std::string& record_path = p.RecordPathOrSaveas();

  const int64_t blocks = MdownloadBlockCount(archiveSize);
  std::vector<int64_t>& list = *finishedBlocks;
  if (static_cast<int64_t>(list.size()) != blocks + 1) list.assign(blocks + 1, 0);
  if (digests != nullptr) digests->resize(static_cast<size_t>(blocks));
  if (p.Threads < 1) {
    return Status::Error(Sprintf("mdownload thread number must be at least 1, not %d", p.Threads));
  }
  if (p.Resume && mrmgr == nullptr) {
    return Status::Error("mdownload: resuming needs a record store");
  }
  const std::vector<int64_t> todo = BlocksToFetch(list);
  // The attempt starts from the blocks written before; what an earlier
  // attempt counted of the others is fetched again.
  if (p.Progress != nullptr) p.Progress->Restart(archiveSize - BytesOf(todo, archiveSize));

  std::mutex mutex;  // serialises opening the local file
  BlockPipeline pipeline(
      PipelineOptions(p),
      [&](int64_t n, int worker, BlockResult* out) {
        return DownloadBlock(p, n, archiveSize, worker, mutex, out);
      },
      [&list, digests, &p](const BlockResult& done) {
        if (!p.Quiet) LOG_INFOF("seq%d\n", done.block);
        MarkWritten(done, &list, digests);
      },
      [&](bool last) { *recorded = RecordProgress(mrmgr, p, record_path, list, last); });
  BlockResult failure;
  Status st;
  {
    LivePipelines::Entry live(p.Live, &pipeline);
    st = pipeline.Run(todo, &failure);
  }
  if (!st.ok()) {
    LOG_ERROR("multi download data, partnumber:", failure.block, ", status: ", FailureStatus(st),
              ", error: ", st.message());
    // The attempt's progress, every block written included, for the next
    // attempt (which reads it back) or the next run.
    pipeline.SaveProgress();
    if (p.Resume) mrmgr->store().Flush();
    return st;
  }
  // Nothing to fetch: the stored record, if any, stays as it is.
  if (p.Resume && !todo.empty()) mrmgr->DeleteMdownloadRecord(p.Vault, p.Archive, record_path);
  return Status::OK();
}

namespace {

// The size of the local file, or -1 when it cannot be read.
int64_t LocalFileSize(const mdownloadParam& p) {
  struct stat sb;
  if ((p.SaveFd >= 0 ? fstat(p.SaveFd, &sb) : stat(p.Saveas.c_str(), &sb)) != 0) return -1;
  return static_cast<int64_t>(sb.st_size);
}

// The finished-block list an attempt starts from when resuming: the stored
// one when it fits this archive and this local file, else an empty one (a
// fresh download). The first attempt of a run says what it takes up
// ("resuming download: 20 of 75 blocks already saved").
std::vector<int64_t> ResumeList(MDownloadRecordMgr& mrmgr, const mdownloadParam& p,
                                int64_t archiveSize, bool first) {
  std::vector<int64_t> list;
  const int64_t size = LocalFileSize(p);
  const bool loaded =
      p.RecordPath.empty()
          ? mrmgr.LoadResumeInfo(p.Vault, p.Archive, p.Saveas, &list).ok()
          : size >= 0 && [&] {
              MDownloadRecord rec;
              if (!mrmgr.FetchMdownloadProcess(p.Vault, p.Archive, p.RecordPath, &rec).ok()) {
                return false;
              }
              list = rec.BlockList.value_or(std::vector<int64_t>());
              return true;
            }();
  if (!loaded || !SanitizeResumeList(&list, archiveSize, size)) {
    if (!p.Quiet) LOG_INFO("start a fresh new download");
    list.clear();
    return list;
  }
  int64_t saved = 0;
  for (size_t n = 1; n < list.size(); ++n) saved += list[n] != 0 ? 1 : 0;
  if (first && saved > 0 && p.RecordPath.empty()) {
    LOG_INFOF("resuming download: %d of %d blocks already saved", saved,
              MdownloadBlockCount(archiveSize));
  } else if (first && saved > 0) {
    LOG_INFOF("resuming download of [%s]: %d of %d blocks already saved",
              TermSafe(p.RecordPath), saved, MdownloadBlockCount(archiveSize));
  }
  return list;
}

}  // namespace

Status FetchBlocks(MDownloadRecordMgr& mrmgr, const mdownloadParam& p, int64_t archiveSize,
                   bool from_record, std::vector<int64_t>* runList, BlockDigests* digests,
                   Status* recorded) {
  const RetryPolicy& policy = RetryPolicyOf(Retried::kMdownload);
  const auto what = [&p] {
    return Sprintf("mdownload [%s:%s] to [%s]", p.Vault, TermSafe(p.Archive), TermSafe(p.Saveas));
  };
  const Status err = RunAttempts(policy, what, [&](int n) {
    std::vector<int64_t> resumed;
    if (from_record) resumed = ResumeList(mrmgr, p, archiveSize, n == 1);
    std::vector<int64_t>& list = from_record ? resumed : *runList;
    return mdownloadData(&mrmgr, p, archiveSize, &list, recorded, digests);
  });
  // A retryable failure here means the attempts are spent (or a signal
  // stopped the run).
  if (!Retryable(policy, err)) LOG_DEBUGF("break download because of status=%d\n", FailureStatus(err));
  if (!err.ok()) return err;
  // Every block is written: the file is exactly the archive, however long it
  // was before.
  const Status finished = p.SaveFd >= 0 ? FinishDownloadFd(p.SaveFd, p.Saveas, archiveSize)
                                        : FinishDownloadFile(p.Saveas, archiveSize);
  if (Status st = finished; !st.ok()) {
    LOG_ERROR("MDownloadArchive: ", st.message());
    return st;
  }
  return Status::OK();
}

FetchOutcome FetchVerified(MDownloadRecordMgr& mrmgr, const mdownloadParam& p,
                           int64_t archiveSize, const ArrivalCheck& check) {
  using Stage = FetchOutcome::Stage;
  const size_t blocks = static_cast<size_t>(MdownloadBlockCount(archiveSize));
  std::vector<int64_t> finished(blocks + 1, 0);
  BlockDigests digests(blocks);
  bool from_record = p.Resume;
  FetchOutcome out;
  const auto forget_record = [&] {
    if (p.Resume) mrmgr.DeleteMdownloadRecord(p.Vault, p.Archive, p.RecordPathOrSaveas());
  };
  for (int fetch = 1;; ++fetch) {
    out.err = FetchBlocks(mrmgr, p, archiveSize, from_record, &finished, &digests, &out.recorded);
    if (!out.err.ok()) {
      out.stage = Stage::kFetchFailed;
      return out;
    }
    out.err = DownloadedEtag(p, archiveSize, digests, &out.etag);
    if (!out.err.ok()) {
      out.stage = Stage::kUnhashable;
      return out;
    }
    // Every block has its planned length, so the file is the probed size:
    // it must also be the size the service lists.
    out.err = check.CheckSize(archiveSize, p.Saveas);
    if (!out.err.ok()) {
      forget_record();
      out.stage = Stage::kSizeDiffers;
      return out;
    }
    if (check.Judge(out.etag) != ArrivalCheck::Verdict::kMismatch) {
      out.stage = Stage::kFetched;
      return out;
    }
    // The saved blocks are not the archive: bytes damaged in transit are
    // right on a second fetch of the whole archive; a second mismatch means
    // the stored archive itself differs from its hash.
    forget_record();
    if (fetch == 2) {
      out.stage = Stage::kMismatch;
      return out;
    }
    check.LogRefetch(out.etag);
    from_record = false;
    finished.assign(blocks + 1, 0);
    digests.assign(blocks, std::nullopt);
  }
}

Status DownloadedEtag(const mdownloadParam& p, int64_t archiveSize, const BlockDigests& digests,
                      std::string* etag) {
  const std::string& saveas = p.Saveas;
  const int64_t blocks = MdownloadBlockCount(archiveSize);
  if (static_cast<int64_t>(digests.size()) != blocks) {
    return Status::Error(Sprintf("%d block digests for the %d blocks of %s",
                                 static_cast<int64_t>(digests.size()), blocks, saveas));
  }
  std::vector<int64_t> saved;  // blocks without a digest: written by an earlier run
  for (int64_t b = 0; b < blocks; ++b) {
    if (!digests[static_cast<size_t>(b)]) saved.push_back(b);
  }
  std::vector<BlockDigest> all;
  if (Status st = p.SaveFd >= 0 ? FileBlockDigests(p.SaveFd, saveas, archiveSize, saved, &all)
                                : FileBlockDigests(saveas, archiveSize, saved, &all);
      !st.ok()) {
    return st;
  }
  for (int64_t b = 0; b < blocks; ++b) {
    if (digests[static_cast<size_t>(b)]) all[static_cast<size_t>(b)] = *digests[static_cast<size_t>(b)];
  }
  *etag = ComposeEtag(archiveSize, all);
  return Status::OK();
}

Status FinishDownloadFile(const std::string& saveas, int64_t archiveSize) {
  const int fd = open(saveas.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", saveas, errno);
  Status st = FinishDownloadFd(fd, saveas, archiveSize);
  if (close(fd) != 0 && st.ok() && errno != EINTR) st = PathError("close", saveas, errno);
  return st;
}

Status FinishDownloadFd(int fd, const std::string& saveas, int64_t archiveSize) {
  struct stat sb;
  Status st;
  if (fstat(fd, &sb) != 0) {
    st = PathError("stat", saveas, errno);
  } else if (sb.st_size > archiveSize) {
    if (ftruncate(fd, archiveSize) != 0) st = PathError("truncate", saveas, errno);
  } else if (sb.st_size < archiveSize) {
    st = Status::Error(Sprintf("local file %s holds %d bytes, fewer than the archive's %d",
                               TermSafe(saveas), static_cast<int64_t>(sb.st_size), archiveSize));
  }
  return st;
}

Status CheckArchiveRoom(int64_t size, const struct statvfs* vfs, int64_t held,
                        const std::string& where) {
  if (size < 0) return Status::Error(Sprintf("invalid archive size %d", size));
  if (vfs != nullptr) {
    const unsigned long long blocks = geteuid() == 0 ? vfs->f_bfree : vfs->f_bavail;
    unsigned long long room = blocks * static_cast<unsigned long long>(vfs->f_frsize);
    if (held > 0) room += static_cast<unsigned long long>(held);
    if (static_cast<unsigned long long>(size) > room) {
      return Status::Error(Sprintf("archive of %d bytes does not fit in %s (%d bytes free)", size,
                                   where, static_cast<int64_t>(room)));
    }
  }
  if (MdownloadBlockCount(size) > kMaxDownloadBlocks) {
    return Status::Error(Sprintf("archive of %d bytes has more than %d blocks", size,
                                 kMaxDownloadBlocks));
  }
  return Status::OK();
}

}  // namespace ostrel
