// Chan<T>: a Go-style channel between threads.
//
//   Chan<int> c(0);    // capacity 0: a hand-over; Send returns once a receiver
//                      // took the item
//   Chan<int> q(1000); // bounded: Send waits only while 1000 items are queued
//
// Close() ends the stream: receivers first get every item still queued, then
// std::nullopt ("closed"); a Send on a closed channel returns false and drops
// nothing that was accepted before. Select2 waits on two channels at once.
//
// Thread safety: every operation may be called from any number of threads at
// once. A channel must outlive every thread blocked in it: close it (which
// wakes them all) and join them before destroying it.
//
// Differences from Go, on purpose: no operation panics (a Send after Close
// reports false), and Select2 only returns "closed" when both channels are
// closed and empty, so a loop over two queues never spins on one closed queue.
// TrySend on a capacity-0 channel succeeds only when a Recv/RecvFor caller is
// already waiting (receivers inside Select2 take hand-overs from blocking
// Send only).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

namespace chan_detail {

// A thread waiting in Select2. Channels signal it when an item arrives or the
// channel closes. Lock order: a channel's mutex, then a waiter's mutex.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;

  void Signal() {
    std::lock_guard<std::mutex> l(mu);
    signaled = true;
    cv.notify_one();
  }
};

using Clock = std::chrono::steady_clock;

}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues v, waiting while the channel is full (capacity 0: until a receiver
  // took it). Returns false, with v not delivered, when the channel is closed
  // before v was accepted.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (cap_ == 0) return HandOver(l, v, /*wait=*/true);
    send_cv_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Queues v only if that needs no waiting. On false, v is left untouched
  // (it is moved from only on success).
  bool TrySend(T&& v) {
    std::unique_lock<std::mutex> l(mu_);
    if (closed_) return false;
    if (cap_ == 0) return HandOver(l, v, /*wait=*/false);
    if (buf_.size() >= cap_) return false;
    PushLocked(std::move(v));
    return true;
  }
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Waits for an item. std::nullopt means closed and drained.
  std::optional<T> Recv() { return RecvUntil(nullptr); }

  // As Recv, but gives up after `timeout`. std::nullopt means the time ran out
  // or the channel is closed and drained; Drained() tells which.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    auto deadline = chan_detail::Clock::now() +
                    std::chrono::duration_cast<chan_detail::Clock::duration>(timeout);
    return RecvUntil(&deadline);
  }

  // Takes an item only if one is ready now (capacity 0: a sender is waiting).
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    return TakeLocked();
  }

  // Idempotent. Wakes every waiting sender (they return false) and receiver.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    senders_.clear();  // their items were never handed over
    send_cv_.notify_all();
    recv_cv_.notify_all();
    for (Receiver* r : receivers_) r->cv.notify_one();
    for (chan_detail::Waiter* w : waiters_) w->Signal();
  }

  // Items queued and not yet received (always 0 for capacity 0, as in Go).
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Closed and empty: every later receive returns std::nullopt at once.
  bool Drained() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ && buf_.empty();
  }
  // How many items this channel has accepted over its life (monotonic). Lets
  // a consumer of two channels order their items against each other: an item
  // queued on one channel after Accepted() of the other returned n follows
  // that channel's first n items.
  uint64_t Accepted() const {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_;
  }

  // For Select2 only.
  void AddWaiter(chan_detail::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(chan_detail::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

 private:
  // A sender blocked in Send on a capacity-0 channel; lives on its stack.
  struct Sender {
    T* value;
    bool taken = false;
  };
  // A receiver blocked in Recv/RecvFor on a capacity-0 channel.
  struct Receiver {
    std::optional<T> slot;
    std::condition_variable cv;
  };

  // Capacity 0. Gives v straight to a waiting receiver; else, when `wait`,
  // parks v until a receiver takes it or the channel closes.
  bool HandOver(std::unique_lock<std::mutex>& l, T& v, bool wait) {
    if (closed_) return false;
    if (!receivers_.empty()) {
      Receiver* r = receivers_.front();
      receivers_.pop_front();
      r->slot.emplace(std::move(v));
      ++accepted_;
      r->cv.notify_one();
      return true;
    }
    if (!wait) return false;
    Sender s{&v};
    senders_.push_back(&s);
    for (chan_detail::Waiter* w : waiters_) w->Signal();
    send_cv_.wait(l, [&] { return s.taken || closed_; });
    return s.taken;  // on close, Close() already dropped s from senders_
  }

  void PushLocked(T&& v) {
    buf_.push_back(std::move(v));
    ++accepted_;
    recv_cv_.notify_one();
    for (chan_detail::Waiter* w : waiters_) w->Signal();
  }

  std::optional<T> TakeLocked() {
    if (!buf_.empty()) {
      std::optional<T> out(std::move(buf_.front()));
      buf_.pop_front();
      send_cv_.notify_one();
      return out;
    }
    if (!senders_.empty()) {
      Sender* s = senders_.front();
      senders_.pop_front();
      std::optional<T> out(std::move(*s->value));
      s->taken = true;
      ++accepted_;
      send_cv_.notify_all();  // the taken sender must be among those woken
      return out;
    }
    return std::nullopt;
  }

  std::optional<T> RecvUntil(const chan_detail::Clock::time_point* deadline) {
    std::unique_lock<std::mutex> l(mu_);
    if (cap_ > 0) {
      auto ready = [&] { return closed_ || !buf_.empty(); };
      if (deadline) {
        recv_cv_.wait_until(l, *deadline, ready);
      } else {
        recv_cv_.wait(l, ready);
      }
      return TakeLocked();
    }
    if (auto v = TakeLocked()) return v;
    if (closed_) return std::nullopt;
    Receiver r;
    receivers_.push_back(&r);
    auto ready = [&] { return closed_ || r.slot.has_value(); };
    if (deadline) {
      r.cv.wait_until(l, *deadline, ready);
    } else {
      r.cv.wait(l, ready);
    }
    if (!r.slot) {
      receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), &r), receivers_.end());
    }
    return std::move(r.slot);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable send_cv_;  // room in buf_, a hand-over taken, or closed
  std::condition_variable recv_cv_;  // an item in buf_, or closed
  std::deque<T> buf_;                // capacity > 0
  std::deque<Sender*> senders_;      // capacity 0: blocked senders, FIFO
  std::deque<Receiver*> receivers_;  // capacity 0: blocked receivers, FIFO
  std::vector<chan_detail::Waiter*> waiters_;
  bool closed_ = false;
  uint64_t accepted_ = 0;
};

// Which way a Select2 ended.
enum class SelectKind {
  kFirst,    // `first` holds an item of the first channel
  kSecond,   // `second` holds an item of the second channel
  kClosed,   // both channels are closed and drained
  kTimeout,  // the time limit passed with nothing ready
};

template <typename A, typename B>
struct Selected {
  SelectKind which = SelectKind::kTimeout;
  std::optional<A> first;
  std::optional<B> second;
};

namespace chan_detail {

template <typename A, typename B>
Selected<A, B> SelectUntil(Chan<A>& a, Chan<B>& b, const Clock::time_point* deadline) {
  Waiter w;
  a.AddWaiter(&w);
  b.AddWaiter(&w);
  struct Unregister {
    Chan<A>& a;
    Chan<B>& b;
    Waiter* w;
    ~Unregister() {
      a.RemoveWaiter(w);
      b.RemoveWaiter(w);
    }
  } unregister{a, b, &w};

  // Alternate which channel is tried first so neither starves the other.
  thread_local bool second_first = false;
  second_first = !second_first;
  Selected<A, B> out;
  for (;;) {
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) != second_first) {
        if ((out.first = a.TryRecv())) {
          out.which = SelectKind::kFirst;
          return out;
        }
      } else if ((out.second = b.TryRecv())) {
        out.which = SelectKind::kSecond;
        return out;
      }
    }
    if (a.Drained() && b.Drained()) {
      out.which = SelectKind::kClosed;
      return out;
    }
    std::unique_lock<std::mutex> l(w.mu);
    if (deadline) {
      if (!w.cv.wait_until(l, *deadline, [&] { return w.signaled; })) {
        out.which = SelectKind::kTimeout;
        return out;
      }
    } else {
      w.cv.wait(l, [&] { return w.signaled; });
    }
    w.signaled = false;
  }
}

}  // namespace chan_detail

// Waits until either channel has an item and takes it (one item only), or
// both are closed and drained. Neither channel is favoured over calls.
template <typename A, typename B>
Selected<A, B> Select2(Chan<A>& a, Chan<B>& b) {
  return chan_detail::SelectUntil(a, b, nullptr);
}

// As above, giving up after `timeout` (kTimeout).
template <typename A, typename B, class Rep, class Period>
Selected<A, B> Select2(Chan<A>& a, Chan<B>& b, std::chrono::duration<Rep, Period> timeout) {
  auto deadline = chan_detail::Clock::now() +
                  std::chrono::duration_cast<chan_detail::Clock::duration>(timeout);
  return chan_detail::SelectUntil(a, b, &deadline);
}

}  // namespace ostrel
