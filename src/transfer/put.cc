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
#include "transfer/retry_wait.h"
#include "transfer/stored_hash.h"

namespace ostrel {

using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// What one attempt sends: the whole file the walk saw, hashed as it is read
// (for the check of the reply's Etag), counted into the file's progress and
// held to the speed limit. Not copied or moved: its readers point at one
// another.
class PutBody {
 public:
  PutBody() = default;
  PutBody(const PutBody&) = delete;
  PutBody& operator=(const PutBody&) = delete;

  // Opens the file and sizes the body to all of it. An attempt sends the
  // whole file: what an earlier one counted goes.
  Status Open(const putParam& params) {
    if (Status st = FileRangeReader::Open(params.FilePath, &file_, params.Identity); !st.ok()) {
      return st;
    }
    if (Status st = file_->Size(&size_); !st.ok()) return st;
    file_->SetRange(0, size_);
    hashed_.emplace(file_.get(), &sent_etag_);
    counted_.emplace(&*hashed_, size_, params.ShowProcessBar);
    if (params.Progress != nullptr) params.Progress->Restart(0);
    counted_->CountInto(params.Progress);
    body_ = LimitReader(&*counted_, params.RunLimit, params.LimitSpeed, &limiter_);
    return Status::OK();
  }

  BodyReader* reader() const { return body_; }
  int64_t size() const { return size_; }
  // The file's read failure, if any: a local failure, not the network's.
  const Status& read_error() const { return file_->read_error(); }
  // The ETag of what was read, once the whole file was sent.
  std::string SentEtag() { return sent_etag_.Finish(); }

 private:
  std::unique_ptr<FileRangeReader> file_;
  int64_t size_ = 0;
  EtagHasher sent_etag_;
  std::optional<EtagReader> hashed_;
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
  ProxyStep step;
  if (Status st = NewProxyRequest(*params.Cfg, target, req, &step); !st.ok()) {
    if (step == ProxyStep::kHost) LOG_ERROR(st.message());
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
  ur.Err = Status::Reply(resp.status, decoded.ok() ? msg.ErrMsg : decoded.message());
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
  // a large archive once it has all of it.
  std::unique_ptr<HttpClient> client =
      NewTimeoutClient(milliseconds(seconds(5)), milliseconds(-1), milliseconds(seconds(300)));
  HttpResponse resp;
  if (Status st = client->Do(req, &resp); !st.ok()) {
    ur.Err = body.read_error().ok() ? st : body.read_error();
    return ur;
  }
  return FromReply(std::move(ur), params, resp, &body);
}

uploadRet putWithRetry(const putParam& params) {
  uploadRet ur;
  RetryWait wait;
  const auto what = [&params] {
    return Sprintf("put [%s] as [%s:%s]", TermSafe(params.FilePath), params.Vault,
                   TermSafe(params.Archive));
  };
  for (int attempt = 1;; ++attempt) {
    ur = put(params);
    if (!wait.Again(what, attempt, kPutAttempts, ur.Err, /*timeout_reply=*/false)) break;
  }
  return ur;
}

void LogPutFailure(const uploadRet& ur) {
  LOG_ERRORF("put [%s] failed err=%s sessionid=%s", TermSafe(ur.FilePath), ur.Err.message(),
             ur.SessionId);
}

}  // namespace ostrel
