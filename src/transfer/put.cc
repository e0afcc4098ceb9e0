#include "transfer/put.h"

#include <chrono>
#include <memory>
#include <optional>

#include "base/term_text.h"
#include "base/writer.h"
#include "local/etag.h"
#include "local/file_range.h"
#include "local/mime.h"
#include "local/progress.h"
#include "local/ratelimit.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/proxy_request.h"
#include "service/replies.h"
#include "transfer/archive_locks.h"
#include "transfer/retry.h"
#include "transfer/retry_wait.h"
#include "transfer/stored_hash.h"
#include "transfer/task_etag.h"

namespace ostrel {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// What one attempt sends: the whole file the walk saw, hashed as it is read,
// counted into the file's progress and held to the speed limit. The file's
// ETag is taken beside it (TaskEtag); when the last bytes have been read,
// and before they are handed on, the two must agree: a file changed while it
// was sent fails the read, so the request is aborted before its last byte
// leaves and the service never stores the torn copy. Not copied or moved:
// its readers point at one another.
class PutBody {
 public:
  PutBody() : etag_(StampedHash()) {}
  PutBody(const PutBody&) = delete;
  PutBody& operator=(const PutBody&) = delete;

  // Opens the file and sizes the body to all of it. An attempt sends the
  // whole file: what an earlier one counted goes.
  Status Open(const putParam& params) {
    path_ = params.FilePath;
    if (Status st = FileRangeReader::Open(params.FilePath, &file_, params.Identity); !st.ok()) {
      return st;
    }
    if (Status st = file_->Size(&size_); !st.ok()) return st;
    etag_.Start(path_, FileNow::Of(path_).status(), file_->fd());
    file_->SetRange(0, size_);
    hashed_.emplace(file_.get(), &sent_etag_);
    checked_.emplace(this);
    counted_.emplace(&*checked_, size_, params.ShowProcessBar);
    if (params.Progress != nullptr) params.Progress->Restart(0);
    counted_->CountInto(params.Progress);
    body_ = LimitReader(&*counted_, params.RunLimit, params.LimitSpeed, &limiter_);
    return Status::OK();
  }

  BodyReader* reader() const { return body_; }
  int64_t size() const { return size_; }
  // Held back by our own speed limit.
  bool paced() const { return body_ != &*counted_; }
  // The file's read failure, if any: a local failure, not the network's;
  // so is a file that changed while it was sent.
  Status local_error() const {
    if (!file_->read_error().ok()) return file_->read_error();
    return changed_;
  }
  // The ETag of what was read, once the whole file was sent.
  std::string SentEtag() {
    if (!sent_done_) {
      sent_value_ = sent_etag_.Finish();
      sent_done_ = true;
    }
    return sent_value_;
  }

 private:
  // Passes the hashed bytes on; the read that completes the file is held
  // until the bytes read are known to be the file's.
  class CheckedReader : public BodyReader {
   public:
    explicit CheckedReader(PutBody* body) : body_(body) {}
    Status Read(char* buf, size_t n, size_t* got) override {
      Status st = body_->hashed_->Read(buf, n, got);
      if (!st.ok()) return st;
      read_ += static_cast<int64_t>(*got);
      if (read_ >= body_->size_ && !checked_) {
        checked_ = true;
        if (Status c = body_->CheckSent(); !c.ok()) {
          *got = 0;
          return c;
        }
      }
      return st;
    }

   private:
    PutBody* body_;
    int64_t read_ = 0;
    bool checked_ = false;
  };

  Status CheckSent() {
    std::string want;
    // A file that cannot be hashed again leaves nothing to compare with; its
    // read failure, if any, shows on its own.
    if (!etag_.Get(path_, FileStamp::OfPath(path_), &want).ok() || want.empty()) {
      return Status::OK();
    }
    if (SentEtag() == want) return Status::OK();
    changed_ = Status::Error(path_ + " changed while it was sent: the upload was aborted before "
                                     "its end, the archive is left as it was");
    return changed_;
  }

  std::string path_;
  std::unique_ptr<FileRangeReader> file_;
  int64_t size_ = 0;
  TaskEtag etag_;
  EtagHasher sent_etag_;
  std::string sent_value_;
  bool sent_done_ = false;
  Status changed_;
  std::optional<EtagReader> hashed_;
  std::optional<CheckedReader> checked_;
  std::optional<CountedReader> counted_;
  std::unique_ptr<BodyReader> limiter_;
  BodyReader* body_ = nullptr;
};

// The signed PUT of the archive with its content type. A host that cannot be
// named is logged here.
Status NewPutRequest(const putParam& params, HttpRequest* req) {
  ProxyTarget target;
  target.method = "PUT";
  target.vault = params.Vault;
  target.archive = params.Archive;
  target.content_type = MimeType(params.FilePath);
  target.user_agent = false;
  if (Status st = NewLoggedProxyRequest(*params.Cfg, target, {nullptr, "", nullptr}, req);
      !st.ok()) {
    return st;
  }
  if (!target.content_type.empty()) req->headers.Add("Content-Type", target.content_type);
  return Status::OK();
}

// The outcome the service's reply gives: on 200 the archive it names must be
// what was sent (a reply without an ETag leaves nothing to check); any other
// status fails with the reply's reason, or the error of decoding it.
uploadRet FromReply(uploadRet ur, const putParam& params, const HttpResponse& resp,
                    PutBody* body) {
  if (resp.status == 200) {
    ur.Etag = body->SentEtag();
    ur.Err = CheckStoredEtag(params.Vault, params.Archive,
                             EtagFromHeader(resp.headers.Get("Etag")), ur.Etag);
    if (!ur.Err.ok()) {
      ur.SessionId = resp.headers.Get("X-SessionId");
      return ur;
    }
    LOG_INFO("Put [", TermSafe(params.FilePath), "] success");
    return ur;
  }
  ur.SessionId = resp.headers.Get("X-SessionId");
  PutArchiveRetMessage msg;
  Status decoded = DecodeReply(resp.body, &msg);
  // The service's reason is its own text: escaped for the log lines.
  ur.Err = Status::Reply(resp.status, decoded.ok() ? TermSafe(msg.ErrMsg) : decoded.message());
  ur.EndsRun = RefusesEveryFile(ur.Err, /*vault_only=*/true);
  return ur;
}

}  // namespace

uploadRet put(const putParam& params) {
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;

  ArchiveLockGuard lock(params.Locks, params.Vault, params.Archive);
  if (Status st = lock.Lock(); !st.ok()) {
    // Busy (another run holds it) is retried; anything else would fail the
    // same way again.
    ur.Err = st;
    LogLockFailure(st, "another process is uploading this archive, we have to exit");
    return ur;
  }
  PutBody body;
  HttpRequest req;
  if (Status st = body.Open(params); !st.ok()) {
    ur.Err = st;
    return ur;
  }
  if (Status st = NewPutRequest(params, &req); !st.ok()) {
    ur.Err = st;
    return ur;
  }
  req.reader = body.reader();
  req.content_length = body.size();

  // No limit on the wait for the reply: the service may take long to store
  // a large archive once it has all of it. The shared client's kept-alive
  // connections carry it, so the files of a tree share a worker's connection.
  req.limits = TimeoutLimits(milliseconds(seconds(5)), milliseconds(-1), milliseconds(seconds(300)));
  // Our own limit holds the bytes back: the speed floor is not the service's.
  if (body.paced()) req.limits->speed_floor = false;
  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    ur.Err = body.local_error().ok() ? st : body.local_error();
    return ur;
  }
  return FromReply(std::move(ur), params, resp, &body);
}

uploadRet putWithRetry(const putParam& params) {
  uploadRet ur;
  const auto what = [&params] {
    return Sprintf("put [%s] as [%s:%s]", TermSafe(params.FilePath), params.Vault,
                   TermSafe(params.Archive));
  };
  // The last attempt's status is ur.Err, which the caller reads.
  (void)RunAttempts(RetryPolicyOf(Retried::kPut), what, [&](int) {
    ur = put(params);
    return ur.Err;
  });
  return ur;
}

void LogPutFailure(const uploadRet& ur) {
  LOG_ERRORF("put [%s] failed err=%s sessionid=%s", TermSafe(ur.FilePath), ur.Err.message(),
             ur.SessionId);
}

}  // namespace ostrel
