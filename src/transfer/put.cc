#include "transfer/put.h"

#include <chrono>
#include <memory>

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

uploadRet put(const putParam& params) {
  const Config& cfg = *params.Cfg;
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

  std::unique_ptr<FileRangeReader> file;
  if (Status st = FileRangeReader::Open(params.FilePath, &file, params.Identity); !st.ok()) {
    ur.Err = st;
    return ur;
  }
  int64_t size = 0;
  if (Status st = file->Size(&size); !st.ok()) {
    ur.Err = st;
    return ur;
  }
  file->SetRange(0, size);
  // The file is hashed as it is sent, for the check of the reply's Etag.
  EtagHasher sent_etag;
  EtagReader hashed(file.get(), &sent_etag);
  CountedReader counted(&hashed, size, params.ShowProcessBar);
  // An attempt sends the whole file: what an earlier one counted goes.
  if (params.Progress != nullptr) params.Progress->Restart(0);
  counted.CountInto(params.Progress);
  std::unique_ptr<BodyReader> limiter;
  BodyReader* body = LimitReader(&counted, params.RunLimit, params.LimitSpeed, &limiter);

  ProxyTarget target;
  target.method = "PUT";
  target.vault = params.Vault;
  target.archive = params.Archive;
  target.content_type = MimeType(params.FilePath);
  target.user_agent = false;
  HttpRequest req;
  ProxyStep step;
  if (Status st = NewProxyRequest(cfg, target, &req, &step); !st.ok()) {
    if (step == ProxyStep::kHost) LOG_ERROR(st.message());
    ur.Err = st;
    return ur;
  }
  if (!target.content_type.empty()) req.headers.Add("Content-Type", target.content_type);
  req.reader = body;
  req.content_length = size;

  // No limit on the wait for the reply: the service may take long to store
  // a large archive once it has all of it.
  std::unique_ptr<HttpClient> client =
      NewTimeoutClient(milliseconds(seconds(5)), milliseconds(-1), milliseconds(seconds(300)));
  HttpResponse resp;
  if (Status st = client->Do(req, &resp); !st.ok()) {
    // A read failure is a local one, not the network's.
    ur.Err = file->read_error().ok() ? st : file->read_error();
    return ur;
  }
  if (resp.status == 200) {
    // The reply names what the service stored; a reply without an ETag
    // leaves nothing to check.
    ur.Etag = sent_etag.Finish();
    ur.Err = CheckStoredEtag(params.Vault, params.Archive,
                             EtagFromHeader(resp.headers.Get("Etag")), ur.Etag);
    if (!ur.Err.ok()) {
      ur.SessionId = resp.headers.Get("X-SessionId");
      return ur;
    }
    LOG_INFO("Put [", params.FilePath, "] success");
    return ur;
  }
  ur.SessionId = resp.headers.Get("X-SessionId");
  PutArchiveRetMessage msg;
  Status decoded = DecodeReply(resp.body, &msg);
  ur.Err = Status::Reply(resp.status, decoded.ok() ? msg.ErrMsg : decoded.message());
  return ur;
}

uploadRet putWithRetry(const putParam& params) {
  uploadRet ur;
  RetryWait wait;
  const std::string what = Sprintf("put [%s] as [%s:%s]", params.FilePath, params.Vault, params.Archive);
  for (int attempt = 1;; ++attempt) {
    ur = put(params);
    if (!wait.Again(what, attempt, kPutAttempts, ur.Err, /*timeout_reply=*/false)) break;
  }
  return ur;
}

void LogPutFailure(const uploadRet& ur) {
  LOG_ERRORF("put [%s] failed err=%s sessionid=%s", ur.FilePath, ur.Err.message(), ur.SessionId);
}

}  // namespace ostrel
