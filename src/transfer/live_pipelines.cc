/*
 * Tracks running pipelines by pointer, through scoped entries, to save them on demand.
 */
#include "transfer/live_pipelines.h"

#include "transfer/block_pipeline.h"

namespace ostrel {

LivePipelines::Entry::Entry(LivePipelines* set, BlockPipeline* p) : set_(set), p_(p) {
  if (set_ == nullptr) return;
  std::lock_guard<std::mutex> l(set_->mu_);
  set_->live_.insert(p_);
}

LivePipelines::Entry::~Entry() {
  if (set_ == nullptr) return;
  std::lock_guard<std::mutex> l(set_->mu_);
  set_->live_.erase(p_);
}

void LivePipelines::SaveAll() {
  std::lock_guard<std::mutex> l(mu_);
  // Runs with mu_ held, so a record writer must not create or destroy an Entry of this set: it
  // would deadlock.
  for (BlockPipeline* p : live_) p->SaveProgress();
}

}  // namespace ostrel
