// TaskGroup: tasks (one per file of a directory upload) whose number over a
// run is unbounded while only a few run at once. They run on the threads of
// the run's ThreadPool, so a finished task's thread takes the next task
// instead of a thread being started and joined per file. JoinAll waits
// until every task spawned so far has returned.
//
// Thread safety: TrySpawn and JoinAll are called from one thread (the one that
// owns the group); the tasks run on pool threads. The destructor waits for
// every task still running.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/thread_pool.h"

namespace ostrel {

class TaskGroup {
 public:
  // Tasks run on `pool` (not owned), which must outlive the group.
  explicit TaskGroup(ThreadPool* pool) : pool_(pool) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  // Runs f on a pool thread and returns true; when no thread can be
  // started, returns false and f does not run.
  template <typename F>
  bool TrySpawn(F&& f) {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++running_;
    }
    auto fn = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
    if (pool_->Submit([this, fn]() mutable {
          (*fn)();
          fn.reset();  // what the task captured goes before the group hears of its end
          Done();
        }).ok()) {
      return true;
    }
    Done();
    return false;
  }

  void JoinAll() {
    std::unique_lock<std::mutex> l(mu_);
    done_cv_.wait(l, [this] { return running_ == 0; });
  }

 private:
  void Done() {
    // Notified under the lock: the owner may destroy the group as soon as
    // it sees the count reach zero.
    std::lock_guard<std::mutex> l(mu_);
    if (--running_ == 0) done_cv_.notify_all();
  }

  ThreadPool* const pool_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  int64_t running_ = 0;  // guarded by mu_
};

}  // namespace ostrel
