#include "transfer/multipart.h"

#include <algorithm>
#include <cstring>

#include "transfer/block_transform.h"

#include <chrono>
#include <memory>

#include "base/term_text.h"
#include "local/file_range.h"
#include "local/mime.h"
#include "local/progress.h"
#include "local/ratelimit.h"
#include "log/logext.h"
#include "service/http.h"
#include "service/proxy_exchange.h"
#include "service/proxy_request.h"
#include "base/term_text.h"
#include "transfer/retry.h"

namespace ostrel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Goes into both the signed target and the Content-Type header of a block request; the two have to
// agree.
constexpr const char* kBlockType = "application/octet-stream";

// A request about the upload's archive: signed with `content_type`, its
// query as given; User-Agent only on the block requests.
ProxyTarget Target(const MputTarget& p, const char* method, const std::string& content_type,
                   QueryValues query, bool user_agent) {
  ProxyTarget t;
  t.method = method;
  t.vault = p.Vault;
  t.archive = p.Archive;
  t.content_type = content_type;
  t.query = std::move(query);
  t.user_agent = user_agent;
  return t;
}

// Limits of the init, block and finish requests. They go through the shared
// client, whose connections stay open: a directory of small files would
// otherwise open and close two connections per file (a third of the time of
// a run).
HttpLimits SmallRequestLimits() {
  return HttpLimits{milliseconds(seconds(5)), milliseconds(seconds(300)), milliseconds(seconds(300))};
}

// "%d X-SessionId: %s": the line a failure reply is logged with.
std::string StatusLine(const HttpResponse& resp) {
  return Sprintf("%d X-SessionId: %s", resp.status, resp.headers.Get("X-SessionId"));
}

// A failure reply as the request's error: the status line and, when the
// body gives one, the service's reason (ErrMsg), escaped.
Status StatusError(const HttpResponse& resp) {
  std::string text = StatusLine(resp);
  ProxyMessage m;
  if (DecodeReply(resp.body, &m).ok() && !m.ErrMsg.empty()) {
    text += ", reason: " + TermSafe(m.ErrMsg);
  }
  return Status::Reply(resp.status, std::move(text));
}


// A block made in memory (a transformed block) as a request body.
class BytesReader : public BodyReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Status Read(char* buf, size_t n, size_t* got) override {
    *got = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, *got);
    at_ += *got;
    return Status::OK();
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
};

}  // namespace

Status CheckBlockCount(const MputTarget& t, const std::string& upload_id, int64_t blksize,
                       int64_t fsize) {
  const int64_t blocks = BlockCount(fsize, blksize);
  if (blocks <= kMaxBlocks) return Status::OK();
  Status err = Status::Error(
      Sprintf("init reply of upload %s has BlkSize %d: %s (%d bytes) would be %d blocks, more "
              "than %d",
              upload_id, blksize, t.FilePath, fsize, blocks, kMaxBlocks));
  LOG_ERROR(err.message());
  return err;
}

// Rounds up, so a partial last block counts: 10 bytes in blocks of 4 give 2 + 1 = 3, 8 bytes give
// 2, an empty file gives 0. blksize must not be 0, as it divides.
int64_t BlockCount(int64_t fsize, int64_t blksize) {
  return fsize / blksize + (fsize % blksize != 0 ? 1 : 0);
}

// The position in the list is the block number, so the order must be kept. An entry still empty
// would leave a gap between commas; mput gets here only after the pipeline reported every block
// sent.
std::string FinishBody(const std::vector<std::string>& etags) {
  std::string body;
  for (size_t i = 0; i < etags.size(); ++i) {
    if (i > 0) body += ',';
    body += EtagFromHeader(etags[i]);
  }
  return body;
}

Status initMultiUpload(const mputParam& params, MinitRetMessage* ret) {
  const Config& cfg = *params.Services.Cfg;
  *ret = MinitRetMessage();
  LOG_INFO();
  LOG_INFOF("Multiupload Init...\n");

  ProxyCall call;
  call.build_texts = {nullptr, "", "DNS resolve error:"};
  call.limits = SmallRequestLimits();
  HttpResponse resp;
  if (Status st = ProxyExchange(cfg, Target(params.Target, "POST", "", {{"uploads", ""}}, false),
                                call, &resp);
      !st.ok()) {
    return st;
  }
  if (resp.status != 200) {
    LOG_ERROR(StatusLine(resp));
    LogFailureBody(resp.body);
    return StatusError(resp);
  }
  MinitRetMessage msg;
  if (Status st = DecodeReply(resp.body, &msg); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  LOG_INFOF("UploadId: %s\n", TermSafe(msg.UploadId));
  LOG_INFOF("BlkSize: %d\n", msg.BlkSize);
  LOG_INFOF("Vault: %s\n", TermSafe(msg.Vault));
  if (msg.BlkSize < kMinBlkSize || msg.BlkSize > kMaxBlkSize) {
    // Blocks are addressed by multiples of the block size, and a file of a
    // million blocks would plan a million requests: only sizes a service
    // can mean are taken.
    Status err = Status::Error(Sprintf(
        "init reply of upload %s has BlkSize %d: a block size must be %d to %d bytes",
        msg.UploadId, msg.BlkSize, kMinBlkSize, kMaxBlkSize));
    LOG_ERROR(err.message());
    return err;
  }
  *ret = msg;
  return Status::OK();
}

Status multiUploadSingleBlock(const mputParam& params, const MputUpload& up, int64_t partnumber,
                              int64_t fsize, int64_t speedlimit, int thread_idx, BlockResult* out,
                              const FileRangeReader* opened) {
  const MputTarget& target = params.Target;
  const Config& cfg = *params.Services.Cfg;
  auto local_failure = [](Status err) {
    LOG_ERROR(err.message());
    return err;
  };

  std::unique_ptr<FileRangeReader> file;
  if (opened != nullptr) {
    file = opened->Share();
  } else if (Status st = FileRangeReader::Open(target.FilePath, &file, target.Identity); !st.ok()) {
    return local_failure(st);
  }
  const int64_t offset = partnumber * up.BlkSize;
  int64_t blksize = up.BlkSize;
  if (fsize - offset < blksize) blksize = fsize - offset;
  if (blksize < 0) {
    return local_failure(Status::Error(Sprintf("block %d starts after the end of %s (%d bytes)",
                                               partnumber, TermSafe(target.FilePath), fsize)));
  }
  BodyReader* source = file.get();
  std::unique_ptr<BytesReader> made;
  if (target.Transform != nullptr) {
    int64_t plain_size = 0;
    std::string block;
    Status st = file->Size(&plain_size);
    if (st.ok()) st = target.Transform->StoredBlock(file.get(), plain_size, partnumber, blksize, &block);
    if (st.ok() && static_cast<int64_t>(block.size()) != blksize) {
      st = Status::Error(Sprintf("block %d of %s came out %d bytes long, not %d", partnumber,
                                 target.FilePath, static_cast<int64_t>(block.size()), blksize));
    }
    if (!st.ok()) return local_failure(st);
    made = std::make_unique<BytesReader>(std::move(block));
    source = made.get();
  } else {
    file->SetRange(offset, blksize);
  }
  // The digests of what is sent check it against the file; a transformed
  // block is not the file's bytes (its transform answers for it), so it is
  // not hashed a second time here.
  SegmentDigestReader digests(source, SentSegment(up.BlkSize));
  CountedReader counted(made ? static_cast<BodyReader*>(made.get()) : &digests, blksize,
                        /*show=*/false);
  counted.CountInto(params.Services.Progress);
  std::unique_ptr<BodyReader> limiter;
  BodyReader* body = &counted;
  TokenBucket* run_limit = params.Services.RunLimit;
  if (run_limit != nullptr || (params.Options.LimitSpeed > 0 && speedlimit > 0)) {
    body = LimitReader(&counted, run_limit, speedlimit, &limiter);
  }
  LOG_DEBUGF("thread %d req start seek file: %d", thread_idx, partnumber);

  HttpRequest req;
  if (Status st = NewLoggedProxyRequest(cfg,
                                        Target(target, "PUT", kBlockType,
                                               {{"partNumber", std::to_string(partnumber)},
                                                {"uploadId", up.UploadId}},
                                               true),
                                        {}, &req);
      !st.ok()) {
    return local_failure(st);
  }
  LOG_DEBUG(req.url);
  req.headers.Add("Content-Type", kBlockType);
  req.reader = body;
  req.content_length = blksize;
  // The shared client keeps its connections alive across blocks; a peer that
  // stalls for 300 s fails the block (no reply: retried) instead of hanging
  // the upload for ever.
  req.limits = SmallRequestLimits();
  // Our own limit holds the bytes back: the speed floor is not the service's.
  if (body != &counted) req.limits->speed_floor = false;

  HttpResponse resp;
  if (Status st = SharedClient().Do(req, &resp); !st.ok()) {
    if (!file->read_error().ok()) return local_failure(file->read_error());
    LOG_ERROR(st.message());
    return st;
  }
  out->sessionid = resp.headers.Get("X-SessionId");
  if (resp.status == 200) {
    // The reply's body says nothing the upload uses: it is not decoded.
    const std::string etag = resp.headers.Get("Etag");
    if (!etag.empty()) {
      LOG_DEBUGF("thread %d req start put into rsp chan: %d", thread_idx, partnumber);
      out->value = etag;
      out->bytes = blksize;
      if (!made) out->digests = digests.Finish();
      out->sessionid.clear();
      return Status::OK();
    }
    return local_failure(Status::Error("Etag is empty, something must be wrong"));
  }
  LOG_ERROR(StatusLine(resp));
  LogFailureBody(resp.body);
  return StatusError(resp);
}

Status finishMultiUpload(const mputParam& params, const MputUpload& up, FinishRetMessage* ret) {
  const Config& cfg = *params.Services.Cfg;
  *ret = FinishRetMessage();
  LOG_INFO();
  LOG_INFOF("MultiUpload Finish...\n");

  const std::string mime = MimeType(params.Target.FilePath);
  ProxyCall call;
  call.build_texts = {nullptr, "", nullptr};
  call.limits = SmallRequestLimits();
  call.prepare = [&](HttpRequest* req) {
    req->headers.Set("Content-Type", mime);  // sent also when empty: it is signed so
    req->has_body = true;
    req->body = FinishBody(up.Etags);
  };
  HttpResponse resp;
  if (Status st = ProxyExchange(
          cfg, Target(params.Target, "POST", mime, {{"uploadId", up.UploadId}}, false), call, &resp);
      !st.ok()) {
    return st;
  }
  if (resp.status != 200) {
    LOG_ERROR("mfinish status code ", StatusLine(resp));
    LogFailureBody(resp.body);
    return StatusError(resp);
  }
  FinishRetMessage msg;
  if (Status st = DecodeReply(resp.body, &msg); !st.ok()) {
    LOG_ERROR(st.message());
    return st;
  }
  msg.Etag = EtagFromHeader(resp.headers.Get("Etag"));
  LOG_INFOF("Finish ETag: %s\n", TermSafe(msg.Etag));
  LOG_INFOF("Vault %s:\n", TermSafe(msg.Vault));
  LOG_INFOF("Archive %s:\n", TermSafe(msg.Archive));
  LOG_INFOF("ArchiveSize %d:\n", msg.ArchiveSize);
  *ret = msg;
  return Status::OK();
}

}  // namespace ostrel
