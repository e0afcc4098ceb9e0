// The three requests of a multipart upload: init opens the upload and
// returns its id and block size, one block request per block carries the
// block's bytes and returns its ETag, and finish hands the list of block
// ETags to the service, which assembles the archive. None of them retries;
// the pipeline (mput.h) decides what to send and when to try again.
//
// Blocks are numbered from 0; block n covers the bytes from n * BlkSize up to
// (n + 1) * BlkSize, the last one ending with the file.
//
// Statuses: the HTTP status of the reply; 600 when the request got no reply;
// 0 (init, finish) or -1 (block) for a local failure before any request or
// a reply that cannot be used.
//
// Thread safety: several block requests of one file run at once, each with
// its own file handle and readers; they share only the process-wide HTTP
// client, the DNS cache, the logger and the pipeline's queues. Init and
// finish run on the file's task thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/status.h"
#include "local/etag.h"
#include "service/replies.h"
#include "transfer/mput_param.h"

namespace ostrel {

class mputRecordMgr;

// One block's failure report; also the pipeline's final report (status 200
// and an OK err when no block failed).
struct ErrInfo {
  int status = 0;
  Status err;
  int64_t parnumber = 0;
  std::string sessionid;  // "X-SessionId" of the failing reply; empty without one
};

// POST <archive>?uploads=. On success *ret holds the reply (UploadId, BlkSize,
// Vault). A reply whose BlkSize is 0 or below is refused (status 0): no
// block could be addressed with it.
Status initMultiUpload(const mputParam& params, MinitRetMessage* ret, int* status);

// PUT <archive>?partNumber=N&uploadId=U with block `partnumber` of a file of
// `fsize` bytes, read from its own handle at the block's offset and streamed.
// Reports on exactly one queue: an ETagInfo on chRsp or an ErrInfo on chErr.
// `speedlimit` is the block's share of the limit (bytes per second, 0 or
// below: none); `thread_idx` only appears in debug lines.
void multiUploadSingleBlock(const mputParam& params, int64_t partnumber, int64_t fsize,
                            int64_t speedlimit, Chan<ETagInfo>& chRsp, Chan<ErrInfo>& chErr,
                            int thread_idx);

// POST <archive>?uploadId=U with the block ETags. On success, with Resume,
// queues the deletion of the upload's resume record (key: reply Vault | the
// parameters' Archive | reply Etag) on the store, behind any progress record
// of the same key queued before.
Status finishMultiUpload(const mputParam& params, mputRecordMgr* mrmgr, FinishRetMessage* ret,
                         int* status);

// The finish body: each ETag with its leading and trailing double quotes
// removed, joined by "," (no blank, no final comma; "" for no ETags).
std::string FinishBody(const std::vector<std::string>& etags);

// Number of blocks of a file of `fsize` bytes: fsize / blksize, plus one for
// a remainder; 0 for an empty file. blksize must be above 0.
int64_t BlockCount(int64_t fsize, int64_t blksize);

}  // namespace ostrel
