#include "transfer/mdownload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/syserror.h"
#include "base/urlencode.h"
#include "base/writer.h"
#include "cli/command.h"
#include "local/ratelimit.h"
#include "log/logext.h"
#include "service/endpoint.h"
#include "service/http.h"
#include "service/signature.h"
#include "service/signed_url.h"
#include "state/mdownload_record_mgr.h"

namespace ostrel {

namespace {

// Where a signed download request goes and what it carries.
struct SignedTarget {
  std::string url;   // "http://addr:port/<archive>[?query]"
  std::string host;  // the vault's host name
};

std::string TargetUrl(const std::string& addr, int64_t port, const std::string& archive,
                      const QueryValues& query) {
  std::string url = "http://" + JoinHostPort(addr, port) + "/" + PathEscape(archive);
  if (!query.empty()) url += "?" + EncodeQuery(query);
  return url;
}

// The query of a signed URL when `auth` is set; Expires counts from now.
QueryValues DownloadQuery(const Config& cfg, bool auth, int64_t expires,
                          const std::string& signature) {
  if (!auth) return {};
  const int64_t expiresAt = expires > 0 ? static_cast<int64_t>(std::time(nullptr)) + expires : 0;
  return SignedUrlQuery(cfg, signature, expiresAt);
}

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
// block's offset, written with pwrite straight from the HTTP layer's buffer.
//
// Before the first byte it checks what the reply says it carries: a
// Content-Length other than the block's length (a server that ignored Range
// and sends the whole archive) or a Content-Range that does not start at the
// block fails the block before anything is written. It never writes past
// the block's end. The file is opened at the first byte, under the
// download's shared mutex, created with mode 0744 and never shortened.
//
// The three kinds of failure are kept apart so the caller reports them with
// their own status: reply_error (600), open_error and write_error (-1).
class BlockFileSink : public Writer {
 public:
  BlockFileSink(const std::string& path, std::mutex* open_mu, int64_t partnumber, int64_t start,
                int64_t length, const HttpResponse* resp)
      : path_(path),
        open_mu_(open_mu),
        partnumber_(partnumber),
        start_(start),
        length_(length),
        resp_(resp) {}
  ~BlockFileSink() override {
    if (fd_ >= 0) close(fd_);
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
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0744);
      if (fd_ < 0) {
        open_error_ = PathError("open", path_, errno);
        return open_error_;
      }
    }
    while (!data.empty()) {
      const ssize_t n = pwrite(fd_, data.data(), data.size(), start_ + written_);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = PathError("write", path_, errno);
        return write_error_;
      }
      written_ += n;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Status::OK();
  }

  // Closes the file (once), reporting a failure of the close as a write
  // failure: on some file systems the last write errors surface only here.
  Status Close() {
    if (fd_ < 0) return Status::OK();
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR) write_error_ = PathError("close", path_, errno);
    return write_error_;
  }

  int64_t written() const { return written_; }
  const Status& reply_error() const { return reply_error_; }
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

  const std::string& path_;
  std::mutex* open_mu_;
  const int64_t partnumber_;
  const int64_t start_;
  const int64_t length_;
  const HttpResponse* resp_;
  int fd_ = -1;
  int64_t written_ = 0;
  bool checked_ = false;
  Status reply_error_;
  Status open_error_;
  Status write_error_;
};

void CopyBodyToStdout(const std::string& body) {
  if (body.empty()) return;
  FdWriter out(1);
  (void)out.Write(body);
}

}  // namespace

bool MdownloadRetryable(int status) {
  return (status >= 500 && status <= 599) || status == 408 || status == 600;
}

int64_t MdownloadBlockCount(int64_t archiveSize) {
  if (archiveSize <= 0) return 0;
  return archiveSize / BLKSIZE + (archiveSize % BLKSIZE != 0 ? 1 : 0);
}

void BlockByteRange(int64_t partnumber, int64_t archiveSize, int64_t* start, int64_t* end) {
  *start = (partnumber - 1) * BLKSIZE;
  *end = archiveSize - *start < BLKSIZE ? archiveSize - 1 : partnumber * BLKSIZE - 1;
}

int64_t SpeedShare(int64_t speedlimit, int64_t threads, int64_t blocks) {
  if (blocks < 1 || threads < 1) return 0;
  return blocks < threads ? speedlimit / blocks : speedlimit / threads;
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
  std::string signature;
  if (Status st = SignArchiveUrl(cfg, "HEAD", vault, archive, &signature); !st.ok()) {
    LOG_ERROR("auth failed: ", st.message());
    return st;
  }
  const QueryValues query = DownloadQuery(cfg, auth, expires, signature);
  std::string host;
  if (Status st = QuarnHostByVault(vault, cfg, &host); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) {
    LOG_ERROR("DNS resolve error: ", st.message());
    return st;
  }

  HttpRequest req;
  req.method = "HEAD";
  req.url = TargetUrl(addr, port, archive, query);
  // The URL carries the signature: it goes to the debug log only, never to
  // standard output.
  LOG_DEBUG(req.url);
  req.host = host;
  req.headers.Add("User-Agent", UserAgent());
  req.headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));
  req.limits = DownloadLimits(kDownloadIdleLimit);

  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    LOG_ERROR("DownloadArchive: ", st.message());
    return st;
  }
  if (resp.status != 200) {
    return Status::Error(Sprintf("StatusCode: %d X-SessionId: %s ", resp.status,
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

void MultiDownloadSingleBlock(const mdownloadParam& p, int64_t partnumber, int64_t archiveSize,
                              Chan<int64_t>& chRsp, Chan<ErrorInfo>& chErr, int thread_idx,
                              std::mutex& mu, int64_t speedlimit) {
  const Config& cfg = *p.Cfg;
  auto report = [&](int status, const Status& err, std::string sessionid = "") {
    chErr.Send(ErrorInfo{status, err, partnumber, std::move(sessionid)});
  };

  std::string signature;
  if (Status st = SignArchiveUrl(cfg, "GET", p.Vault, p.Archive, &signature); !st.ok()) {
    LOG_ERROR("auth failed: ", st.message());
    return report(-1, st);
  }
  const QueryValues query = DownloadQuery(cfg, p.Auth, p.Expires, signature);
  std::string host;
  if (Status st = QuarnHostByVault(p.Vault, cfg, &host); !st.ok()) return report(-1, st);
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) {
    LOG_ERROR("DNS resolve error: ", st.message());
    return report(-1, st);
  }

  HttpRequest req;
  req.method = "GET";
  req.url = TargetUrl(addr, port, p.Archive, query);
  LOG_DEBUG(req.url);
  req.host = host;
  req.headers.Add("User-Agent", UserAgent());
  int64_t start = 0, end = 0;
  BlockByteRange(partnumber, archiveSize, &start, &end);
  req.headers.Add("Range", Sprintf("bytes=%d-%d", start, end));
  req.limits = DownloadLimits(p.IdleLimit);

  const int64_t length = end - start + 1;
  HttpResponse resp;
  BlockFileSink file(p.Saveas, &mu, partnumber, start, length, &resp);
  std::unique_ptr<Writer> limiter;
  HttpBodyTarget target;
  target.sink = LimitWriter(&file, speedlimit, &limiter);
  target.max_bytes = length;

  const Status sent = SharedClient().Do(req, &resp, target);
  if (!sent.ok()) {
    if (!file.open_error().ok()) {
      LOG_ERROR("MDownloadArchive: ", file.open_error().message());
      return report(-1, file.open_error());
    }
    if (!file.write_error().ok()) {
      LOG_ERRORF("MDownloadArchive: write localfile[%s] failed: %s\n", p.Saveas,
                 file.write_error().message());
      return report(-1, file.write_error());
    }
    LOG_ERROR("MDownloadArchive: ", sent.message());
    return report(600, sent);
  }
  if (resp.status == 200 || resp.status == 206) {
    if (Status st = file.Close(); !st.ok()) {
      LOG_ERRORF("MDownloadArchive: write localfile[%s] failed: %s\n", p.Saveas, st.message());
      return report(-1, st);
    }
    if (file.written() != length) {
      // A body that ended early would leave a hole recorded as done.
      Status short_body = Status::Error(Sprintf("reply to block %d ended after %d of %d bytes",
                                                partnumber, file.written(), length));
      LOG_ERROR("MDownloadArchive: ", short_body.message());
      return report(600, short_body);
    }
    chRsp.Send(partnumber);
    LOG_DEBUGF("thread %d req finish download into rsp chan: %d", thread_idx, partnumber);
    return;
  }
  const std::string session = resp.headers.Get("X-SessionId");
  CopyBodyToStdout(resp.body);
  report(resp.status, Status::Error(Sprintf("thread_idx: %d X-SessionId: %s ", thread_idx, session)),
         session);
}

int mdownloadData(MDownloadRecordMgr* mrmgr, const mdownloadParam& p, int64_t archiveSize,
                  std::vector<int64_t>* finishedBlocks, Status* err_out) {
  *err_out = Status::OK();
  LOG_INFO();
  LOG_INFOF("Downloading...\n");

  const int64_t blocks = MdownloadBlockCount(archiveSize);
  std::vector<int64_t>& list = *finishedBlocks;
  if (static_cast<int64_t>(list.size()) != blocks + 1) list.assign(blocks + 1, 0);
  if (p.Threads < 1) {
    *err_out = Status::Error(Sprintf("mdownload thread number must be at least 1, not %d", p.Threads));
    return -1;
  }
  if (p.Resume && mrmgr == nullptr) {
    *err_out = Status::Error("mdownload: resuming needs a record store");
    return -1;
  }
  const int64_t speedlimitThread = SpeedShare(p.SpeedLimit, p.Threads, blocks);

  int64_t blksToDownload = 0;
  for (int64_t n = 1; n <= blocks; ++n) {
    if (list[n] == 0) ++blksToDownload;
  }
  // Nothing to fetch: the stored record, if any, stays as it is.
  if (blksToDownload == 0) return 0;

  const size_t cap = static_cast<size_t>(blocks);
  Chan<int64_t> chReq(cap);
  Chan<int64_t> chRsp(cap);
  Chan<ErrorInfo> chErr(cap);
  Chan<int> chThreads(static_cast<size_t>(p.Threads));
  Chan<ErrorInfo> chTask(1);
  for (int64_t n = 1; n <= blocks; ++n) {
    if (list[n] == 0) chReq.Send(n);
  }

  // The attempt's shared state. `finished` is set only by the collector and
  // `error_occured` only by the error watcher (or by a failed start below);
  // errInfo is stored before error_occured is set and read only after it was
  // seen set. Whoever sets a flag then closes chReq, which wakes every
  // worker waiting for a block at once.
  std::atomic<bool> finished{false};
  std::atomic<bool> error_occured{false};
  ErrorInfo errInfo;
  Status err;  // the collector's last progress-record result
  int64_t finishedCnt = 0;
  int64_t lastWriteDbTime = 0;
  std::mutex mutex;  // serialises opening the local file

  auto worker = [&](int i) {
    while (!finished.load()) {
      if (error_occured.load()) break;
      LOG_DEBUGF("thread %d start get req from chan:", i);
      std::optional<int64_t> n = chReq.RecvFor(std::chrono::seconds(1));
      if (n) {
        LOG_DEBUGF("thread %d got req: %d:", i, *n);
        MultiDownloadSingleBlock(p, *n, archiveSize, chRsp, chErr, i, mutex, speedlimitThread);
      } else if (!chReq.Drained()) {
        LOG_DEBUGF("thread %d get req timeout:", i);
      }
    }
    chThreads.Send(i);
  };

  auto record = [&](const char* what) {
    err = mrmgr->RecordMdownloadProcess(p.Vault, p.Archive, p.Saveas, list);
    if (!err.ok()) LOG_WARN(what, p.Vault, p.Archive, err.message());
  };
  auto collector = [&] {
    while (!finished.load() && !error_occured.load()) {
      LOG_DEBUG("start get from rsp chan:");
      std::optional<int64_t> n = chRsp.Recv();
      if (!n) return;  // the attempt ended
      LOG_INFOF("seq%d\n", *n);
      list[*n] = *n;
      ++finishedCnt;
      const int64_t now = static_cast<int64_t>(std::time(nullptr));
      if (p.Resume && now - lastWriteDbTime > p.DbInterval) {
        record("record mdownload process");
        lastWriteDbTime = now;
      }
      LOG_DEBUG("finish record chan:", *n);
      if (finishedCnt == blksToDownload) {
        LOG_WARN("download finished");
        if (p.Resume) record("record mdownload process ");
        finished.store(true);
        chReq.Close();
      }
    }
  };

  const int64_t threads = p.Threads;
  int64_t started = 0;
  auto exitWatcher = [&] {
    int64_t exitedThreads = 0;
    while (exitedThreads < started) {
      std::optional<int> i = chThreads.Recv();
      if (!i) break;
      LOG_DEBUGF("thread %d exited", *i);
      ++exitedThreads;
    }
    if (error_occured.load()) {
      chTask.Send(errInfo);
    } else {
      chTask.Send(ErrorInfo{200, Status::OK(), 0, ""});
    }
  };
  auto errorWatcher = [&] {
    std::optional<ErrorInfo> e = chErr.Recv();
    if (!e) return;  // the attempt ended without a failure
    errInfo = *e;
    error_occured.store(true);
    chReq.Close();
  };

  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads) + 3);
  Status start_failure;
  try {
    for (int64_t i = 0; i < threads; ++i) {
      pool.emplace_back(worker, static_cast<int>(i));
      ++started;
    }
  } catch (const std::system_error& e) {
    start_failure = Status::Error(Sprintf("cannot start download thread %d: %s", started, e.what()));
  }
  lastWriteDbTime = static_cast<int64_t>(std::time(nullptr));
  if (!start_failure.ok()) {
    // The workers already running stop at their next look at the flags.
    errInfo = ErrorInfo{-1, start_failure, 0, ""};
    error_occured.store(true);
    chReq.Close();
  }
  std::optional<ErrorInfo> outcome;
  try {
    pool.emplace_back(collector);
    pool.emplace_back(errorWatcher);
    pool.emplace_back(exitWatcher);
    outcome = chTask.Recv();
  } catch (const std::system_error& e) {
    // Without the exit watcher nothing reports the outcome: wait for the
    // workers here instead.
    if (!error_occured.load()) {
      errInfo = ErrorInfo{-1, Status::Error(Sprintf("cannot start download thread: %s", e.what())),
                          0, ""};
      error_occured.store(true);
    }
    chReq.Close();
    outcome = errInfo;
  }
  // The attempt has ended: release the collector and the error watcher
  // (and, after a failed start, the exit watcher), then join everything.
  chRsp.Close();
  chErr.Close();
  chThreads.Close();
  for (std::thread& t : pool) t.join();
  // Blocks a worker wrote after the collector had stopped are written all
  // the same: mark them, so a later attempt of this run skips them.
  while (std::optional<int64_t> n = chRsp.TryRecv()) list[*n] = *n;

  if (!outcome->err.ok()) {
    LOG_ERROR("multi download data, partnumber:", outcome->partnumber, ", status: ",
              outcome->status, ", error: ", outcome->err.message());
    *err_out = outcome->err;
    return outcome->status;
  }
  if (p.Resume) mrmgr->DeleteMdownloadRecord(p.Vault, p.Archive, p.Saveas);
  *err_out = err;
  return 0;
}

Status FinishDownloadFile(const std::string& saveas, int64_t archiveSize) {
  const int fd = open(saveas.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0744);
  if (fd < 0) return PathError("open", saveas, errno);
  struct stat sb;
  Status st;
  if (fstat(fd, &sb) != 0) {
    st = PathError("stat", saveas, errno);
  } else if (sb.st_size > archiveSize) {
    if (ftruncate(fd, archiveSize) != 0) st = PathError("truncate", saveas, errno);
  } else if (sb.st_size < archiveSize) {
    st = Status::Error(Sprintf("local file %s holds %d bytes, fewer than the archive's %d",
                               saveas, static_cast<int64_t>(sb.st_size), archiveSize));
  }
  if (close(fd) != 0 && st.ok() && errno != EINTR) st = PathError("close", saveas, errno);
  return st;
}

}  // namespace ostrel
