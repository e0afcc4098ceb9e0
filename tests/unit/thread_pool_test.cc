// The run's thread pool and the block pipeline on it: tasks that wait for
// tasks of their own never stall the pool, threads are taken again instead
// of started anew, and an attempt of one block runs on its caller's thread.
#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/task_group.h"
#include "transfer/block_pipeline.h"

namespace ostrel {
namespace {

// Counts down to zero; Wait returns then.
class Latch {
 public:
  explicit Latch(int n) : n_(n) {}
  void CountDown() {
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
};

// The threads tasks ran on.
class ThreadsSeen {
 public:
  void Note() {
    std::lock_guard<std::mutex> l(mu_);
    ids_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> ids() {
    std::lock_guard<std::mutex> l(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::set<std::thread::id> ids_;
};

TEST(ThreadPoolTest, TasksThatWaitForTheirOwnTasksNeverStall) {
  ThreadPool pool;
  constexpr int kOuter = 6, kInner = 3;
  std::atomic<int> inner_ran{0};
  Latch outer_done(kOuter);
  ThreadsSeen seen;
  for (int i = 0; i < kOuter; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
                      seen.Note();
                      Latch mine(kInner);
                      for (int j = 0; j < kInner; ++j) {
                        ASSERT_TRUE(pool.Submit([&] {
                                          seen.Note();
                                          inner_ran.fetch_add(1);
                                          mine.CountDown();
                                        }).ok());
                      }
                      mine.Wait();
                      outer_done.CountDown();
                    }).ok());
  }
  outer_done.Wait();
  EXPECT_EQ(inner_ran.load(), kOuter * kInner);
  EXPECT_LE(seen.ids().size(), static_cast<size_t>(kOuter * (kInner + 1)));
}

TEST(ThreadPoolTest, TasksOneAfterAnotherReuseTheirThreads) {
  ThreadPool pool;
  constexpr int kTasks = 300;
  ThreadsSeen seen;
  for (int i = 0; i < kTasks; ++i) {
    Latch done(1);
    ASSERT_TRUE(pool.Submit([&done, &seen] {
                      seen.Note();
                      done.CountDown();
                    }).ok());
    done.Wait();
  }
  // A thread between the end of its task and its next wait is not idle yet,
  // so some may be started (more on a loaded machine, where the thread that
  // counted down is not run again before the next task comes); one per task
  // would mean no reuse at all.
  EXPECT_LT(seen.ids().size(), static_cast<size_t>(kTasks / 4));
}

TEST(ThreadPoolTest, TaskGroupOnARunPoolJoinsOnlyItsOwnTasks) {
  ThreadPool pool;
  std::atomic<int> ran{0};
  ThreadsSeen seen;
  {
    TaskGroup g(&pool);
    for (int i = 0; i < 500; ++i) {
      g.TrySpawn([&ran, &seen] {
        seen.Note();
        ran.fetch_add(1);
      });
    }
    g.JoinAll();
    EXPECT_EQ(ran.load(), 500);
  }
  std::set<std::thread::id> ids = seen.ids();
  ids.erase(std::this_thread::get_id());
  EXPECT_GE(ids.size(), 1u);  // the pool's threads ran them
}

// A pipeline whose operation notes the thread each block ran on.
struct Recorded {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::vector<int64_t> marked;
};

Status RunBlocks(ThreadPool* pool, int64_t threads, int64_t blocks, Recorded* rec) {
  BlockPipeline::Options o;
  o.threads = threads;
  o.pool = pool;
  BlockPipeline p(
      o,
      [rec](int64_t b, int, BlockResult* out) {
        {
          std::lock_guard<std::mutex> l(rec->mu);
          rec->threads.insert(std::this_thread::get_id());
        }
        out->value = "e" + std::to_string(b);
        out->bytes = 1;
        return Status::OK();
      },
      [rec](const BlockResult& done) { rec->marked.push_back(done.block); },
      [](bool) {});
  std::vector<int64_t> todo;
  for (int64_t b = 0; b < blocks; ++b) todo.push_back(b);
  BlockResult failure;
  return p.Run(todo, &failure);
}

TEST(BlockPipelinePoolTest, OneBlockRunsOnTheCallersThread) {
  ThreadPool pool;
  Recorded rec;
  ASSERT_TRUE(RunBlocks(&pool, 5, 1, &rec).ok());
  EXPECT_EQ(rec.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(rec.marked, std::vector<int64_t>{0});
}

TEST(BlockPipelinePoolTest, WorkersOfManyAttemptsComeFromOnePool) {
  ThreadPool pool;
  constexpr int kAttempts = 30;
  std::set<std::thread::id> workers;
  for (int a = 0; a < kAttempts; ++a) {
    Recorded rec;
    ASSERT_TRUE(RunBlocks(&pool, 3, 7, &rec).ok());
    EXPECT_EQ(rec.marked.size(), 7u);
    EXPECT_EQ(rec.threads.count(std::this_thread::get_id()), 0u);
    workers.insert(rec.threads.begin(), rec.threads.end());
  }
  // Three workers an attempt; started afresh they would be 90 threads.
  EXPECT_LT(workers.size(), 20u);
}

TEST(BlockPipelinePoolTest, WithoutARunPoolTheAttemptUsesItsOwn) {
  Recorded rec;
  ASSERT_TRUE(RunBlocks(nullptr, 4, 9, &rec).ok());
  EXPECT_EQ(rec.marked.size(), 9u);
  EXPECT_LE(rec.threads.size(), 4u);
}

}  // namespace
}  // namespace ostrel
