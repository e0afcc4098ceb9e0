#include "transfer/block_pipeline.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <utility>

#include "base/thread_pool.h"
#include "log/logext.h"

namespace ostrel {

namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

BlockPipeline::BlockPipeline(Options options, BlockOp op, MarkDone mark, WriteRecord record)
    : opts_(std::move(options)),
      op_(std::move(op)),
      mark_(std::move(mark)),
      record_(std::move(record)) {}

BlockPipeline::~BlockPipeline() = default;

void BlockPipeline::SaveProgress() {
  if (!opts_.record) return;
  std::lock_guard<std::mutex> l(mu_);
  record_(false);
}

void BlockPipeline::Fail(BlockResult r, Status err) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (error_.ok()) {
      error_ = std::move(err);
      failure_ = std::move(r);
    }
  }
  failed_.store(true);
  requests_->Close();
}

void BlockPipeline::WorkerEnded() {
  if (live_.fetch_sub(1) == 1) done_->Close();
}

void BlockPipeline::Worker(int idx) {
  while (!failed_.load()) {
    LOG_DEBUGF("thread %d start get req from chan:", idx);
    std::optional<int64_t> b = requests_->Recv();
    if (!b) break;                  // every block is done, or the attempt failed
    if (failed_.load()) break;      // start nothing more after a failure
    LOG_DEBUGF("thread %d got req: %d:", idx, *b);
    BlockResult r;
    Status st = op_(*b, idx, &r);
    r.block = *b;
    if (st.ok()) {
      done_->Send(std::move(r));  // room for every block: never waits
    } else {
      Fail(std::move(r), std::move(st));
    }
  }
  LOG_DEBUGF("thread %d exited", idx);
  WorkerEnded();
}

void BlockPipeline::Collect() {
  int64_t finished = 0;
  int64_t lastWriteDbTime = NowSeconds();
  for (;;) {
    LOG_DEBUG("start get from rsp chan:");
    std::optional<BlockResult> r = done_->Recv();
    if (!r) return;  // every worker has ended
    std::lock_guard<std::mutex> l(mu_);
    mark_(*r);
    ++finished;
    // After a failure the blocks still arriving are marked only: the
    // attempt's progress is no longer recorded on its own.
    if (failed_.load()) continue;
    if (opts_.record) {
      const int64_t now = NowSeconds();
      if (opts_.db_interval + lastWriteDbTime < now) {
        record_(false);
        lastWriteDbTime = now;
      }
    }
    LOG_DEBUG("finish record chan:", r->block);
    if (finished == todo_) {
      if (!opts_.finished_message.empty()) LOG_WARN(opts_.finished_message);
      // Written before Run returns, so before the transfer can queue the
      // deletion of the same record.
      if (opts_.record) record_(true);
      requests_->Close();
    }
  }
}

Status BlockPipeline::Run(const std::vector<int64_t>& blocks, BlockResult* failure) {
  *failure = BlockResult();
  if (blocks.empty()) return Status::OK();
  todo_ = static_cast<int64_t>(blocks.size());
  requests_ = std::make_unique<Chan<int64_t>>(blocks.size());
  done_ = std::make_unique<Chan<BlockResult>>(blocks.size());
  for (int64_t b : blocks) requests_->Send(b);

  // No more workers than blocks: a worker without a block would only wait
  // for the end.
  const int workers = static_cast<int>(std::min<int64_t>(std::max<int64_t>(opts_.threads, 1), todo_));
  live_.store(workers);
  if (todo_ == 1) {
    // The one block is queued: the worker's loop ends after it, here, and
    // the collector then finds its result waiting.
    requests_->Close();
    Worker(0);
    Collect();
  } else {
    std::optional<ThreadPool> own;
    ThreadPool* pool = opts_.pool != nullptr ? opts_.pool : &own.emplace();
    for (int i = 0; i < workers; ++i) {
      if (Status st = pool->Submit([this, i] { Worker(i); }); !st.ok()) {
        // The workers already running stop at the closed queue.
        Fail(BlockResult(), Status::Error(Sprintf("cannot start transfer thread %d: %s", i,
                                                  st.message())));
        for (int never = i; never < workers; ++never) WorkerEnded();
        break;
      }
    }
    // Returns once the last worker has closed the results: no worker touches
    // this pipeline afterwards.
    Collect();
  }  // an own pool joins its threads here

  std::lock_guard<std::mutex> l(mu_);
  if (!error_.ok()) {
    *failure = failure_;
    return error_;
  }
  return Status::OK();
}

}  // namespace ostrel
