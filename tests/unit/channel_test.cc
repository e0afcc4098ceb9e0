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

TEST(Chan, BufferedKeepsOrderAndBound) {
  Chan<int> c(3);
  EXPECT_EQ(c.Cap(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(c.TrySend(i));
  EXPECT_EQ(c.Len(), 3u);
  int extra = 99;
  EXPECT_FALSE(c.TrySend(std::move(extra)));
  EXPECT_EQ(extra, 99);  // not consumed on failure

  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Recv(), i);
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_EQ(c.TryRecv(), std::nullopt);
  EXPECT_EQ(c.Accepted(), 3u);
}

TEST(Chan, SendWaitsForRoom) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(2));
    sent = true;
  });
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
  EXPECT_FALSE(c.Drained());
  EXPECT_EQ(c.Recv(), "a");
  EXPECT_EQ(c.RecvFor(1s), "b");
  EXPECT_EQ(c.Recv(), std::nullopt);
  EXPECT_EQ(c.RecvFor(1h), std::nullopt);  // at once, not after an hour
  EXPECT_TRUE(c.Drained());
}

TEST(Chan, CloseWakesBlockedSendersAndReceivers) {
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

TEST(Chan, RecvForTimesOut) {
  Chan<int> c(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.RecvFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_FALSE(c.Drained());
  Chan<int> h(0);
  EXPECT_EQ(h.RecvFor(10ms), std::nullopt);
  // A timed-out receiver no longer counts as waiting.
  EXPECT_FALSE(h.TrySend(1));
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan<std::unique_ptr<int>> c(0);
  EXPECT_EQ(c.Len(), 0u);
  EXPECT_FALSE(c.TrySend(std::make_unique<int>(1)));  // nobody waiting

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(c.Send(std::make_unique<int>(7)));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(c.Len(), 0u);
  auto v = c.TryRecv();  // the blocked sender's item
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 7);
  t.join();
  EXPECT_TRUE(sent.load());

  // TrySend succeeds when a receiver is already waiting.
  std::thread r([&] {
    auto got = c.Recv();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 8);
  });
  auto item = std::make_unique<int>(8);
  while (!c.TrySend(std::move(item))) std::this_thread::yield();
  r.join();
  EXPECT_EQ(c.Accepted(), 2u);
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
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(c.Send(p * kPerProducer + i + 1));
      });
    }
    for (int k = 0; k < kConsumers; ++k) {
      consumers.emplace_back([&, k] {
        while (auto v = (k == 0 ? c.RecvFor(1ms) : c.Recv())) {
          sums[k] += *v;
          ++counts[k];
        }
        if (k == 0) {  // timed receiver: keep going until closed
          while (!c.Drained()) {
            if (auto v = c.RecvFor(1ms)) {
              sums[k] += *v;
              ++counts[k];
            }
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    c.Close();
    for (auto& t : consumers) t.join();
    long long n = kProducers * kPerProducer;
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0LL), n) << "cap " << cap;
    EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0LL), n * (n + 1) / 2) << "cap " << cap;
  }
}

TEST(Select2, TakesFromWhicheverIsReady) {
  Chan<int> a(2);
  Chan<std::string> b(2);
  b.Send("x");
  auto s = Select2(a, b, 1s);
  ASSERT_EQ(s.which, SelectKind::kSecond);
  EXPECT_EQ(s.second, "x");
  EXPECT_FALSE(s.first);

  s = Select2(a, b, 20ms);
  EXPECT_EQ(s.which, SelectKind::kTimeout);

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    a.Send(5);
  });
  s = Select2(a, b);
  t.join();
  ASSERT_EQ(s.which, SelectKind::kFirst);
  EXPECT_EQ(s.first, 5);
}

TEST(Select2, ClosedOnlyWhenBothAreDrained) {
  Chan<int> a(2), b(0);
  a.Send(1);
  a.Close();
  EXPECT_EQ(Select2(a, b, 1s).which, SelectKind::kFirst);
  // a is drained but b is open: keep waiting for b.
  std::thread t([&] { EXPECT_TRUE(b.Send(2)); });
  auto s = Select2(a, b, 5s);
  t.join();
  ASSERT_EQ(s.which, SelectKind::kSecond);
  EXPECT_EQ(s.second, 2);
  EXPECT_EQ(Select2(a, b, 20ms).which, SelectKind::kTimeout);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    b.Close();
  });
  EXPECT_EQ(Select2(a, b).which, SelectKind::kClosed);
  closer.join();
}

// One consumer over two busy queues: no item lost or duplicated, no starvation.
TEST(Select2, ConsumerOverTwoQueuesUnderLoad) {
  Chan<int> a(8), b(0);
  constexpr int kN = 3000;
  std::thread pa([&] {
    for (int i = 0; i < kN; ++i) a.Send(1);
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kN; ++i) b.Send(2);
    b.Close();
  });
  int from_a = 0, from_b = 0;
  for (;;) {
    auto s = Select2(a, b);
    if (s.which == SelectKind::kClosed) break;
    ASSERT_NE(s.which, SelectKind::kTimeout);
    if (s.which == SelectKind::kFirst) {
      EXPECT_EQ(s.first, 1);
      ++from_a;
    } else {
      EXPECT_EQ(s.second, 2);
      ++from_b;
    }
  }
  pa.join();
  pb.join();
  EXPECT_EQ(from_a, kN);
  EXPECT_EQ(from_b, kN);
}

}  // namespace
}  // namespace ostrel
