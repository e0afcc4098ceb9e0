// The three requests of a multipart upload: init opens the upload and
// returns its id and block size, one block request per block carries the
// block's bytes and returns its ETag, and finish hands the list of block
// ETags to the service, which assembles the archive. None of them retries;
// the pipeline (mput.h) decides what to send and when to try again.
//
// Blocks are numbered from 0; block n covers the bytes from n * BlkSize up to
// (n + 1) * BlkSize, the last one ending with the file.
//
// Failures carry their kind (base/status.h): a reply with an unexpected HTTP
// status, no reply, or a local failure (before any request, or a reply that
// cannot be used).
//
// Thread safety: several block requests of one file run at once, each with
// its own file handle and readers; they share only the process-wide HTTP
// client, the DNS cache and the logger. Init and finish run on the file's
// task thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "local/etag.h"
#include "local/file_range.h"
#include "service/replies.h"
#include "transfer/block_pipeline.h"
#include "transfer/mput_param.h"

namespace ostrel {

// One block's failure report; also the pipeline's final report (status 200
// and an OK err when no block failed). `status` is FailureStatus(err)
// (transfer/retry.h).
struct ErrInfo {
  int status = 0;
  Status err;
  int64_t parnumber = 0;
  std::string sessionid;  // "X-SessionId" of the failing reply; empty without one
};

// The block sizes an init reply may give, and the most blocks of one upload.
inline constexpr int64_t kMinBlkSize = int64_t{64} << 10;  // 64 KiB
inline constexpr int64_t kMaxBlkSize = int64_t{5} << 30;   // 5 GiB
inline constexpr int64_t kMaxBlocks = 10000;

// POST <archive>?uploads=. On success *ret holds the reply (UploadId, BlkSize,
// Vault). A reply whose BlkSize is outside kMinBlkSize..kMaxBlkSize is
// refused (a local failure naming it, logged).
Status initMultiUpload(const mputParam& params, MinitRetMessage* ret);

// A local failure naming the BlkSize (logged) when a file of `fsize` bytes
// would be more than kMaxBlocks blocks of `blksize` bytes: checked before
// any block list is made.
Status CheckBlockCount(const MputTarget& t, const std::string& upload_id, int64_t blksize,
                       int64_t fsize);

// PUT <archive>?partNumber=N&uploadId=U (U: up.UploadId) with block
// `partnumber` (of up.BlkSize bytes) of a file of `fsize` bytes, read from its own handle at the block's offset and streamed.
// OK with the block's ETag in out->value, its length in out->bytes and the
// digests of its segments as sent in out->digests; a 200
// reply without an ETag is a local failure; a failure reply's X-SessionId is
// in out->sessionid. `speedlimit` is the block's share of the limit (bytes
// per second, 0 or below: none); `thread_idx` only appears in debug lines.
// The block operation of the upload's BlockPipeline. `opened`: the file as
// the attempt opened it, read through a reader of its own (Share); nullptr:
// the block opens the file itself.
Status multiUploadSingleBlock(const mputParam& params, const MputUpload& up, int64_t partnumber,
                              int64_t fsize, int64_t speedlimit, int thread_idx, BlockResult* out,
                              const FileRangeReader* opened = nullptr);

// POST <archive>?uploadId=U with the block ETags up.Etags. On success *ret
// holds the reply, its Etag taken from the reply's header.
Status finishMultiUpload(const mputParam& params, const MputUpload& up, FinishRetMessage* ret);

// The finish body: each ETag with its leading and trailing double quotes
// removed, joined by "," (no blank, no final comma; "" for no ETags).
std::string FinishBody(const std::vector<std::string>& etags);

// The segment the bytes sent are hashed in (MputUpload::Sent): BLKSIZE,
// the ETag's own block, when blocks of `blksize` bytes are made of whole
// ones; else the block itself.
inline int64_t SentSegment(int64_t blksize) { return blksize % BLKSIZE == 0 ? BLKSIZE : blksize; }

// Number of blocks of a file of `fsize` bytes: fsize / blksize, plus one for
// a remainder; 0 for an empty file. blksize must be above 0.
int64_t BlockCount(int64_t fsize, int64_t blksize);

}  // namespace ostrel
