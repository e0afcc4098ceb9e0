// PendingCount: how many queued items a background writer has not applied
// yet, and a wait until it has applied them all. The queueing side counts an
// item in before it hands it over (so a waiter never misses it) and out
// again when the hand-over fails; the writer counts out what it applied.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ostrel {

class PendingCount {
 public:
  void Add() {
    std::lock_guard<std::mutex> l(mu_);
    ++n_;
  }

  // `n` items applied (or dropped); wakes the waiters when none is left.
  void Done(int64_t n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    n_ -= n;
    if (n_ == 0) cv_.notify_all();
  }

  int64_t Get() {
    std::lock_guard<std::mutex> l(mu_);
    return n_;
  }

  // Blocks until no item is pending.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;  // guarded by mu_
};

}  // namespace ostrel
