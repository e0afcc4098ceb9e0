/*
 * Exercises Chan from one thread and from several: order, blocking, closing and delivery without
 * loss. Capacity decides when Send returns: a buffered channel accepts items until it is full,
 * while capacity 0 makes Send wait until a receiver takes the item. Recv waits and TryRecv does
 * not; both give nullopt when there is nothing to hand out, and from Recv that means closed and
 * drained. The blocking tests park a thread, sleep briefly, then release it and join.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrder) {
  Chan<int> c(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.Send(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Recv(), i);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
  // The sleep gives the thread time to block in Send. On a slow machine the check below still
  // passes, since an unstarted Send also leaves the flag false.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(c.Recv(), 2);
}

TEST(Chan, CloseDrainsThenReportsClosed) {
  Chan<std::string> c(4);
  c.Send("a");
  c.Send("b");
  c.Close();
  c.Close();  // idempotent
  EXPECT_FALSE(c.Send("c"));
  EXPECT_EQ(c.Recv(), "a");
  EXPECT_EQ(c.TryRecv(), "b");
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.Recv(), std::nullopt);  // at once, every time
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
  // The one slot is filled here, so the thread's Send(1) has to block and is refused at the close.
  Chan<int> full(1);
  full.Send(0);
  Chan<int> empty(1);
  Chan<int> handover(0);
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  ts.emplace_back([&] { EXPECT_FALSE(full.Send(1)); ++woke; });
  ts.emplace_back([&] { EXPECT_EQ(empty.Recv(), std::nullopt); ++woke; });
  ts.emplace_back([&] { EXPECT_FALSE(handover.Send(1)); ++woke; });
  std::this_thread::sleep_for(50ms);
  full.Close();
  empty.Close();
  handover.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(full.Recv(), 0);  // accepted before the close: still delivered
  EXPECT_EQ(handover.TryRecv(), std::nullopt);
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan<std::unique_ptr<int>> c(0);
  EXPECT_EQ(c.TryRecv(), std::nullopt);  // nobody sending

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(std::make_unique<int>(7)));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  auto v = c.TryRecv();  // the blocked sender's item
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
  t.join();
  EXPECT_TRUE(sent.load());

  // A receiver that waits first is handed the item straight away.
  std::thread r([&] {
    auto got = c.Recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 8);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(c.Send(std::make_unique<int>(8)));
  r.join();
}

// Many producers and consumers: every item arrives exactly once.
TEST(Chan, ManyThreadsDeliverEachItemOnce) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    Chan<int> c(cap);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::vector<std::thread> producers, consumers;
    std::vector<long long> sums(kConsumers, 0);
    std::vector<int> counts(kConsumers, 0);
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // Across the producers the values are 1 to 8000 without repeats, so the sum expected below
        // is 8000 * 8001 / 2 = 32004000.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(c.Send(p * kPerProducer + i + 1));
      });
    }
    for (int k = 0; k < kConsumers; ++k) {
      consumers.emplace_back([&, k] {
        // One consumer polls, as a writer draining its queue does.
        for (;;) {
          std::optional<int> v = k == 0 ? c.TryRecv() : c.Recv();
          // An empty TryRecv doesn't tell "nothing yet" from "closed", so the poller falls back to
          // Recv and stops only on its nullopt.
          if (k == 0 && !v) v = c.Recv();
          if (!v) break;
          sums[k] += *v;
          ++counts[k];
        }
      });
    }
    for (auto& t : producers) t.join();
    // Closing must follow the producers' joins, or a pending Send would return false; the
    // consumers' loops end only after it.
    c.Close();
    for (auto& t : consumers) t.join();
    long long n = kProducers * kPerProducer;
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0LL), n) << "cap " << cap;
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0LL), n * (n + 1) / 2) << "cap " << cap;
  }
}

}  // namespace
}  // namespace ostrel
