// BlockPipeline: one attempt of a multipart transfer's block machine, the
// same for the multipart upload (transfer/mput.h) and the multipart download
// (transfer/mdownload.h). What differs between them comes in as functions:
// the per-block operation, how a block done is marked in the transfer's
// state, and how that state is written to the resume record.
//
//   queue of block numbers --> workers (each runs the operation on one block
//   at a time) --> results --> the collector (the thread that called Run):
//   marks each block done (MarkDone), writes the resume record
//   every db_interval seconds and once when the last block is in.
//
// Ends: when the last queued block is done, or at the first failure, the
// queue is closed. Workers waiting for a block wake at once; a worker busy
// with a block finishes it (a block done after a failure is still marked,
// so a later attempt skips it) and takes no other. Run returns once every
// worker has ended and every result is marked. No one waits on a timer.
//
// Workers: threads of the run's ThreadPool (Options::pool) when one is given,
// else of a pool of the attempt's own. An attempt of one block starts no
// worker: the calling thread runs the block's operation itself, then collects
// it (a directory of small files would otherwise hand every file over to
// another thread and back).
//
// Thread safety: one Run per object. The operation runs on the workers, many
// at once, each on its own block. MarkDone and WriteRecord run
// one at a time under the pipeline's lock, on the collector or (SaveProgress)
// on the thread that asks; so the transfer's state they touch needs no other
// lock, and a resume record always holds a consistent state. Every worker has
// ended before Run returns (an own pool's threads are joined too).
#pragma once

#include "local/etag.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/status.h"

namespace ostrel {

// What one block's operation reports.
struct BlockResult {
  int64_t block = 0;
  // A block done: what its operation yields for it. The service's ETag of an
  // uploaded block; for a download, the block's digest where one is kept
  // (the slot is free for it), else "".
  std::string value;
  int64_t bytes = 0;      // a block done: the bytes it moved
  std::string sessionid;  // a failed block: X-SessionId of the failing reply, else ""
  // An uploaded block: the digest of each segment of the bytes it carried
  // (MputUpload::Sent).
  std::vector<BlockDigest> digests;
};

class ThreadPool;

class BlockPipeline {
 public:
  struct Options {
    int64_t threads = 1;        // workers at most; never more than blocks to move
    bool record = false;        // write resume records
    int64_t db_interval = 10;   // a record when more than this many seconds passed
    std::string finished_message;  // warning line when the last block is in
    // The run's threads; nullptr: the attempt starts a pool of its own. Not
    // owned; outlives Run.
    ThreadPool* pool = nullptr;
  };
  // Moves one block on worker `worker`. OK with out->value and out->bytes
  // when the block is done; else the failure, whose kind says whether
  // another attempt may help, with out->sessionid.
  using BlockOp = std::function<Status(int64_t block, int worker, BlockResult* out)>;
  // Marks a block done in the transfer's state.
  using MarkDone = std::function<void(const BlockResult& done)>;
  // Writes the resume record of every block marked so far; `last` is true
  // for the record of a complete attempt.
  using WriteRecord = std::function<void(bool last)>;

  BlockPipeline(Options options, BlockOp op, MarkDone mark, WriteRecord record);
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Moves `blocks` (in this order) and blocks until the attempt has ended.
  // OK when every block is done (the last record, with `record`, already
  // written); else the first failure, with its block and session id in
  // *failure. Without blocks it returns OK at once and writes no record.
  Status Run(const std::vector<int64_t>& blocks, BlockResult* failure);

  // Writes the resume record of every block marked so far, now, from any
  // thread (an interrupt, the end of an attempt); during Run too. Does
  // nothing without `record`.
  void SaveProgress();

 private:
  void Worker(int idx);
  void Fail(BlockResult r, Status err);
  void WorkerEnded();
  void Collect();

  const Options opts_;
  const BlockOp op_;
  const MarkDone mark_;
  const WriteRecord record_;

  int64_t todo_ = 0;
  std::unique_ptr<Chan<int64_t>> requests_;  // made by Run
  std::unique_ptr<Chan<BlockResult>> done_;  // made by Run; room for every block
  std::atomic<bool> failed_{false};
  std::atomic<int> live_{0};  // workers not yet ended; the last one closes done_

  std::mutex mu_;        // MarkDone, WriteRecord and the fields below
  Status error_;         // the first failure
  BlockResult failure_;  // its block
};

}  // namespace ostrel
