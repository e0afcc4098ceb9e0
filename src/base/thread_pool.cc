#include "base/thread_pool.h"

#include <string>
#include <system_error>
#include <utility>

namespace ostrel {

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  // A thread ends once the queue is empty, so every task queued is run.
  for (std::thread& t : threads) t.join();
}

Status ThreadPool::Submit(std::function<void()> task) {
  std::unique_lock<std::mutex> l(mu_);
  tasks_.push_back(std::move(task));
  // Every queued task beyond the idle threads needs a thread of its own.
  if (tasks_.size() <= idle_) {
    l.unlock();
    cv_.notify_one();
    return Status::OK();
  }
  try {
    threads_.emplace_back([this] { Loop(); });
  } catch (const std::system_error& e) {
    tasks_.pop_back();
    return Status::Error(e.what());  // the system's text; the caller says what failed
  }
  return Status::OK();
}

void ThreadPool::Loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      l.unlock();
      task();
      task = nullptr;  // what the task captured goes before the thread idles
      l.lock();
      continue;
    }
    if (stopping_) return;
    ++idle_;
    cv_.wait(l, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
  }
}

}  // namespace ostrel
