#include "transfer/multipart.h"

#include <chrono>
#include <memory>

#include "base/urlencode.h"
#include "base/writer.h"
#include "cli/command.h"
#include "local/file_range.h"
#include "local/mime.h"
#include "local/progress.h"
#include "local/ratelimit.h"
#include "log/logext.h"
#include "service/endpoint.h"
#include "service/http.h"
#include "service/signature.h"
#include "state/mput_record_mgr.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kBlockType = "application/octet-stream";

std::string Resource(const mputParam& p) { return "/" + p.Vault + "/" + p.Archive; }

// The request's URL on the proxy's address: "http://addr:port/<archive>?query".
std::string RequestUrl(const std::string& addr, int64_t port, const mputParam& p,
                       const QueryValues& query) {
  return "http://" + JoinHostPort(addr, port) + "/" + PathEscape(p.Archive) + "?" +
         EncodeQuery(query);
}

// Limits of the init and finish requests. They go through the shared client,
// whose connections stay open: a directory of small files would otherwise
// open and close two connections per file (a third of the time of a run).
HttpLimits SmallRequestLimits() {
  return HttpLimits{milliseconds(seconds(5)), milliseconds(seconds(300)), milliseconds(seconds(300))};
}

// A failure reply's body goes to standard output unchanged, for the user.
void CopyBodyToStdout(const std::string& body) {
  if (body.empty()) return;
  FdWriter out(1);
  (void)out.Write(body);
}

Status StatusError(int status, const std::string& session) {
  return Status::Error(Sprintf("%d X-SessionId: %s", status, session));
}

std::string TrimQuotes(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return s.substr(b, e - b);
}

}  // namespace

int64_t BlockCount(int64_t fsize, int64_t blksize) {
  return fsize / blksize + (fsize % blksize != 0 ? 1 : 0);
}

std::string FinishBody(const std::vector<std::string>& etags) {
  std::string body;
  for (size_t i = 0; i < etags.size(); ++i) {
    if (i > 0) body += ',';
    body += TrimQuotes(etags[i]);
  }
  return body;
}

Status initMultiUpload(const mputParam& params, MinitRetMessage* ret, int* status) {
  const Config& cfg = *params.Cfg;
  *status = 0;
  *ret = MinitRetMessage();
  LOG_INFO();
  LOG_INFOF("Multiupload Init...\n");

  std::string signature;
  if (Status st = SignatureProxy("POST", "", "", "", Resource(params), cfg.PrivateKey, nullptr,
                                 &signature);
      !st.ok()) {
    return st;
  }
  std::string host;
  if (Status st = QuarnHostByVault(params.Vault, cfg, &host); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) {
    LOG_ERROR("DNS resolve error:", st.message());
    return st;
  }

  HttpRequest req;
  req.limits = SmallRequestLimits();
  req.method = "POST";
  req.url = RequestUrl(addr, port, params, {{"uploads", ""}});
  LOG_DEBUG(req.url);
  req.host = host;
  req.headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));

  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    *status = 600;
    return st;
  }
  *status = resp.status;
  if (resp.status != 200) {
    Status err = StatusError(resp.status, resp.headers.Get("X-SessionId"));
    LOG_ERROR(err.message());
    CopyBodyToStdout(resp.body);
    return err;
  }
  MinitRetMessage msg;
  if (Status st = DecodeReply(resp.body, &msg); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  LOG_INFOF("UploadId: %s\n", msg.UploadId);
  LOG_INFOF("BlkSize: %d\n", msg.BlkSize);
  LOG_INFOF("Vault: %s\n", msg.Vault);
  if (msg.BlkSize <= 0) {
    // Blocks are addressed by multiples of the block size: nothing could be
    // sent with this one.
    *status = 0;
    Status err = Status::Error(
        Sprintf("init reply of upload %s has BlkSize %d, not above 0", msg.UploadId, msg.BlkSize));
    LOG_ERROR(err.message());
    return err;
  }
  *ret = msg;
  return Status::OK();
}

void multiUploadSingleBlock(const mputParam& params, int64_t partnumber, int64_t fsize,
                            int64_t speedlimit, Chan<ETagInfo>& chRsp, Chan<ErrInfo>& chErr,
                            int thread_idx) {
  const Config& cfg = *params.Cfg;
  auto local_failure = [&](const Status& err) {
    LOG_ERROR(err.message());
    chErr.Send(ErrInfo{-1, err, partnumber, ""});
  };

  std::unique_ptr<FileRangeReader> file;
  if (Status st = FileRangeReader::Open(params.FilePath, &file); !st.ok()) {
    return local_failure(st);
  }
  const int64_t offset = partnumber * params.BlkSize;
  int64_t blksize = params.BlkSize;
  if (fsize - offset < blksize) blksize = fsize - offset;
  if (blksize < 0) {
    return local_failure(Status::Error(Sprintf("block %d starts after the end of %s (%d bytes)",
                                               partnumber, params.FilePath, fsize)));
  }
  file->SetRange(offset, blksize);
  CountedReader counted(file.get(), blksize, params.ShowProcess);
  counted.CountInto(params.Progress);
  std::unique_ptr<BodyReader> limiter;
  BodyReader* body = &counted;
  if (params.LimitSpeed > 0 && speedlimit > 0) body = LimitReader(&counted, speedlimit, &limiter);
  LOG_DEBUGF("thread %d req start seek file: %d", thread_idx, partnumber);

  std::string signature;
  if (Status st = SignatureProxy("PUT", "", "", kBlockType, Resource(params), cfg.PrivateKey,
                                 nullptr, &signature);
      !st.ok()) {
    return local_failure(st);
  }
  std::string host;
  if (Status st = QuarnHostByVault(params.Vault, cfg, &host); !st.ok()) {
    return local_failure(st);
  }
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) {
    return local_failure(st);
  }

  HttpRequest req;
  req.method = "PUT";
  req.url = RequestUrl(addr, port, params,
                       {{"partNumber", std::to_string(partnumber)}, {"uploadId", params.UploadId}});
  LOG_DEBUG(req.url);
  req.host = host;
  req.headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));
  req.headers.Add("User-Agent", UserAgent());
  req.headers.Add("Content-Type", kBlockType);
  req.reader = body;
  req.content_length = blksize;
  // The shared client keeps its connections alive across blocks; a peer that
  // stalls for 300 s fails the block (status 600, retried) instead of
  // hanging the upload for ever.
  req.limits = HttpLimits{milliseconds(seconds(5)), milliseconds(seconds(300)),
                          milliseconds(seconds(300))};

  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    if (!file->read_error().ok()) return local_failure(file->read_error());
    LOG_ERROR(st.message());
    chErr.Send(ErrInfo{600, st, partnumber, ""});
    return;
  }
  const std::string session = resp.headers.Get("X-SessionId");
  if (resp.status == 200) {
    MultiUploadRetMessage msg;
    (void)DecodeReply(resp.body, &msg);  // its content is not used
    const std::string etag = resp.headers.Get("Etag");
    if (!etag.empty()) {
      LOG_DEBUGF("thread %d req start put into rsp chan: %d", thread_idx, partnumber);
      chRsp.Send(ETagInfo{partnumber, etag});
      LOG_DEBUGF("thread %d req finish put into rsp chan: %d", thread_idx, partnumber);
      return;
    }
    Status err = Status::Error("Etag is empty, something must be wrong");
    LOG_ERROR(err.message());
    chErr.Send(ErrInfo{-1, err, partnumber, session});
    return;
  }
  Status err = StatusError(resp.status, session);
  LOG_ERROR(err.message());
  CopyBodyToStdout(resp.body);
  chErr.Send(ErrInfo{resp.status, err, partnumber, session});
}

Status finishMultiUpload(const mputParam& params, mputRecordMgr* mrmgr, FinishRetMessage* ret,
                         int* status) {
  const Config& cfg = *params.Cfg;
  *status = 0;
  *ret = FinishRetMessage();
  LOG_INFO();
  LOG_INFOF("MultiUpload Finish...\n");

  const std::string mime = MimeType(params.FilePath);
  std::string signature;
  if (Status st = SignatureProxy("POST", "", "", mime, Resource(params), cfg.PrivateKey, nullptr,
                                 &signature);
      !st.ok()) {
    return st;
  }
  std::string body = FinishBody(params.Etags);
  std::string host;
  if (Status st = QuarnHostByVault(params.Vault, cfg, &host); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  std::string addr;
  int64_t port = 0;
  if (Status st = QueryProxyAddr(cfg, &addr, &port); !st.ok()) return st;

  HttpRequest req;
  req.method = "POST";
  req.url = RequestUrl(addr, port, params, {{"uploadId", params.UploadId}});
  LOG_DEBUG(req.url);
  req.host = host;
  req.headers.Add("Authorization", VarkelAuthorization(cfg.PublicKey, signature));
  req.headers.Set("Content-Type", mime);  // sent also when empty: it is signed so
  req.has_body = true;
  req.body = std::move(body);

  req.limits = SmallRequestLimits();
  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    *status = 600;
    return st;
  }
  *status = resp.status;
  if (resp.status != 200) {
    Status err = StatusError(resp.status, resp.headers.Get("X-SessionId"));
    LOG_ERROR("mfinish status code ", err.message());
    CopyBodyToStdout(resp.body);
    return err;
  }
  FinishRetMessage msg;
  if (Status st = DecodeReply(resp.body, &msg); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  msg.Etag = TrimQuotes(resp.headers.Get("Etag"));
  LOG_INFOF("Finish ETag: %s\n", msg.Etag);
  LOG_INFOF("Vault %s:\n", msg.Vault);
  LOG_INFOF("Archive %s:\n", msg.Archive);
  LOG_INFOF("ArchiveSize %d:\n", msg.ArchiveSize);
  if (params.Resume && mrmgr != nullptr) {
    const std::string key = msg.Vault + "|" + params.Archive + "|" + msg.Etag;
    mrmgr->DeleteRecordChan(key);
    // The record was written under the upload's own key; when the service
    // names the archive differently (another vault text, another ETag
    // scheme), the record of this finished upload must go all the same, or
    // the next run would try to resume an upload that no longer exists.
    const std::string own = mputRecordMgr::MputRecordKey(params.Vault, params.Archive, params.Etag);
    if (own != key) mrmgr->DeleteRecordChan(own);
  }
  *ret = msg;
  return Status::OK();
}

}  // namespace ostrel
