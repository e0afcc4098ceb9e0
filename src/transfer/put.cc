#include "transfer/put.h"

#include <chrono>
#include <memory>

#include "base/urlencode.h"
#include "base/writer.h"
#include "local/etag.h"
#include "local/file_range.h"
#include "local/mime.h"
#include "local/progress.h"
#include "local/ratelimit.h"
#include "log/logext.h"
#include "service/endpoint.h"
#include "service/http.h"
#include "service/replies.h"
#include "service/signature.h"
#include "transfer/archive_locks.h"
#include "transfer/stored_hash.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool RetryablePut(int status) { return (status >= 500 && status <= 599) || status == 600; }

}  // namespace

uploadRet put(const putParam& params, int* status) {
  const Config& cfg = *params.Cfg;
  uploadRet ur;
  ur.Vault = params.Vault;
  ur.Archive = params.Archive;
  ur.FilePath = params.FilePath;
  *status = 0;

  ArchiveLockGuard lock(params.Locks, params.Vault, params.Archive);
  if (Status st = lock.Lock(); !st.ok()) {
    *status = 600;
    ur.Err = st;
    LOG_ERROR("another process is uploading this archive, we have to exit");
    return ur;
  }

  const std::string mime = MimeType(params.FilePath);
  std::string signature;
  if (Status st = SignatureProxy("PUT", "", "", mime, "/" + params.Vault + "/" + params.Archive,
                                 cfg.PrivateKey, nullptr, &signature);
      !st.ok()) {
    ur.Err = st;
    return ur;
  }

  std::unique_ptr<FileRangeReader> file;
  if (Status st = FileRangeReader::Open(params.FilePath, &file); !st.ok()) {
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
  std::unique_ptr<BodyReader> limiter;
  BodyReader* body = LimitReader(&counted, params.LimitSpeed, &limiter);

  std::string host;
  if (Status st = QuarnHostByVault(params.Vault, cfg, &host); !st.ok()) {
    LOG_ERROR(st.message());
    ur.Err = st;
    return ur;
  }
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) {
    ur.Err = st;
    return ur;
  }

  HttpRequest req;
  req.method = "PUT";
  req.url = "http://" + JoinHostPort(addr, port) + "/" + PathEscape(params.Archive);
  req.host = host;
  req.headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));
  if (!mime.empty()) req.headers.Add("Content-Type", mime);
  req.reader = body;
  req.content_length = size;

  // No limit on the wait for the reply: the service may take long to store
  // a large archive once it has all of it.
  std::unique_ptr<HttpClient> client =
      NewTimeoutClient(milliseconds(seconds(5)), milliseconds(-1), milliseconds(seconds(300)));
  HttpResponse resp;
  if (Status st = client->Do(req, &resp); !st.ok()) {
    if (!file->read_error().ok()) {
      ur.Err = file->read_error();  // a local failure, not the network's
      return ur;
    }
    *status = 600;
    ur.Err = st;
    return ur;
  }
  *status = resp.status;
  if (resp.status == 200) {
    // The reply names what the service stored; a reply without an ETag
    // leaves nothing to check.
    ur.Err = CheckStoredEtag(params.Vault, params.Archive,
                             EtagFromHeader(resp.headers.Get("Etag")), sent_etag.Finish());
    if (!ur.Err.ok()) {
      ur.SessionId = resp.headers.Get("X-SessionId");
      return ur;
    }
    LOG_INFO("Put [", params.FilePath, "] success");
    return ur;
  }
  ur.SessionId = resp.headers.Get("X-SessionId");
  PutArchiveRetMessage msg;
  if (Status st = DecodeReply(resp.body, &msg); !st.ok()) {
    ur.Err = st;
  } else {
    ur.Err = Status::Error(msg.ErrMsg);
  }
  return ur;
}

Status putWithRetry(const putParam& params, Chan<uploadRet>* retch, Chan<int>* taskLimiter) {
  uploadRet ur;
  for (int attempt = 0; attempt < kPutAttempts; ++attempt) {
    int status = 0;
    ur = put(params, &status);
    if (!RetryablePut(status)) break;
  }
  if (retch != nullptr) {
    retch->Send(ur);
  } else if (!ur.Err.ok()) {
    LOG_ERRORF("put [%s] failed err=%s sessionid=%s", ur.FilePath, ur.Err.message(), ur.SessionId);
  }
  if (taskLimiter != nullptr) taskLimiter->Send(1);
  return ur.Err;
}

}  // namespace ostrel
