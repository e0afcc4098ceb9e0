// ThreadPool: threads that live for a whole command run and take tasks one
// at a time, so that a run over many small files does not start and join
// threads for every file (a thread's start and end cost more than sending a
// small file's block).
//
// Submit hands the task to an idle thread, or starts a new thread when none
// is idle. So a task never waits for another task to end: a task may submit
// tasks of its own and wait for them (a file's task and its block workers)
// without any risk of the pool running dry, and the pool holds as many
// threads as were ever busy at once, no more. Idle threads wait on a
// condition variable; nothing polls.
//
// Thread safety: Submit may be called from any number of threads at once,
// tasks included. The destructor waits for every submitted task to return
// and joins every thread; it must not run on a pool thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/status.h"

namespace ostrel {

class ThreadPool {
 public:
  ThreadPool() = default;
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `task` on a pool thread. Fails (with the task not queued) only when
  // no thread is idle and none can be started.
  Status Submit(std::function<void()> task);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;                // a task queued, or stopping
  std::deque<std::function<void()>> tasks_;   // guarded by mu_
  size_t idle_ = 0;                           // threads waiting; guarded by mu_
  bool stopping_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;          // guarded by mu_
};

}  // namespace ostrel
