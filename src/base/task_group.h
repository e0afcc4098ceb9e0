// TaskGroup: threads started one per task (a file of a directory upload)
// whose number over a run is unbounded while only a few run at once. Each
// finished thread is joined by the next Spawn, so finished threads never
// pile up (an unjoined thread keeps its stack), and JoinAll joins the rest.
//
// Thread safety: Spawn and JoinAll are called from one thread (the one that
// owns the group); the tasks run on their own threads. The destructor joins
// every thread still running.
#pragma once

#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { JoinAll(); }

  template <typename F>
  void Spawn(F&& f) {
    ReapFinished();
    running_.emplace_back();
    auto it = std::prev(running_.end());
    *it = std::thread([this, it, fn = std::forward<F>(f)]() mutable {
      fn();
      std::lock_guard<std::mutex> l(mu_);
      finished_.push_back(it);
    });
  }

  void JoinAll() {
    for (std::thread& t : running_) {
      if (t.joinable()) t.join();
    }
    running_.clear();
    std::lock_guard<std::mutex> l(mu_);
    finished_.clear();
  }

 private:
  using Slot = std::list<std::thread>::iterator;

  void ReapFinished() {
    std::vector<Slot> done;
    {
      std::lock_guard<std::mutex> l(mu_);
      done.swap(finished_);
    }
    for (Slot it : done) {
      it->join();  // its task has returned; only the thread's exit remains
      running_.erase(it);
    }
  }

  std::list<std::thread> running_;  // owner thread only; iterators stay valid
  std::mutex mu_;
  std::vector<Slot> finished_;  // guarded by mu_
};

}  // namespace ostrel
