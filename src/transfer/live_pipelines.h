// LivePipelines: the block pipelines (transfer/block_pipeline.h) of one
// command run that are moving blocks right now, so that an interrupt can
// have each of them write the resume record of every block it has done
// before the process ends: a rerun then sends or fetches only the blocks
// that were in flight, whatever --dbinterval says.
//
// A pipeline is registered (Entry) for as long as it runs; the command's
// interrupt action calls SaveAll, then closes the record store, which
// drains what SaveAll queued.
//
// Thread safety: every method may be called from any thread. SaveAll holds
// the set's mutex while it saves, and an Entry's destructor takes it too, so
// no pipeline ends under a save.
#pragma once

#include <mutex>
#include <set>

namespace ostrel {

class BlockPipeline;

class LivePipelines {
 public:
  // Registers `p` (not owned) for the entry's life; nothing when `set` is
  // null. Destroy the entry before the pipeline and before anything its
  // record writer touches.
  class Entry {
   public:
    Entry(LivePipelines* set, BlockPipeline* p);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   private:
    LivePipelines* const set_;
    BlockPipeline* const p_;
  };

  // BlockPipeline::SaveProgress of every registered pipeline.
  void SaveAll();

 private:
  std::mutex mu_;
  std::set<BlockPipeline*> live_;  // guarded by mu_
};

}  // namespace ostrel
