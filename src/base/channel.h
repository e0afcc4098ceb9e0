// Chan<T>: a Go-style channel between threads.
//
//   Chan<int> c(0);    // capacity 0: a hand-over; Send returns once a receiver
//                      // took the item
//   Chan<int> q(1000); // bounded: Send waits only while 1000 items are queued
//
// Close() ends the stream: receivers first get every item still queued, then
// std::nullopt ("closed"); a Send on a closed channel returns false and drops
// nothing that was accepted before.
//
// Thread safety: every operation may be called from any number of threads at
// once. A channel must outlive every thread blocked in it: close it (which
// wakes them all) and join them before destroying it.
//
// Differences from Go, on purpose: no operation panics (a Send after Close
// reports false).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace ostrel {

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
    if (cap_ == 0) return HandOver(l, v);
    send_cv_.wait(l, [&] { return closed_ || buf_.size() < cap_; });
    if (closed_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Waits for an item. std::nullopt means closed and drained.
  std::optional<T> Recv();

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
  }

 private:
  // A sender blocked in Send on a capacity-0 channel; lives on its stack.
  struct Sender {
    T* value;
    bool taken = false;
  };
  // A receiver blocked in Recv on a capacity-0 channel.
  struct Receiver {
    std::optional<T> slot;
    std::condition_variable cv;
  };

  // Capacity 0. Gives v straight to a waiting receiver, else parks v until
  // a receiver takes it or the channel closes.
  bool HandOver(std::unique_lock<std::mutex>& l, T& v) {
    if (closed_) return false;
    if (!receivers_.empty()) {
      Receiver* r = receivers_.front();
      receivers_.pop_front();
      r->slot.emplace(std::move(v));
      r->cv.notify_one();
      return true;
    }
    Sender s{&v};
    senders_.push_back(&s);
    send_cv_.wait(l, [&] { return s.taken || closed_; });
    return s.taken;  // on close, Close() already dropped s from senders_
  }

  void PushLocked(T&& v) {
    buf_.push_back(std::move(v));
    recv_cv_.notify_one();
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
      send_cv_.notify_all();  // the taken sender must be among those woken
      return out;
    }
    return std::nullopt;
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable send_cv_;  // room in buf_, a hand-over taken, or closed
  std::condition_variable recv_cv_;  // an item in buf_, or closed
  std::deque<T> buf_;                // capacity > 0
  std::deque<Sender*> senders_;      // capacity 0: blocked senders, FIFO
  std::deque<Receiver*> receivers_;  // capacity 0: blocked receivers, FIFO
  bool closed_ = false;
};

template <typename T>
std::optional<T> Chan<T>::Recv() {
  std::unique_lock<std::mutex> l(mu_);
  if (cap_ > 0) {
    recv_cv_.wait(l, [&] { return closed_ || !buf_.empty(); });
    return TakeLocked();
  }
  if (auto v = TakeLocked()) return v;
  if (closed_) return std::nullopt;
  Receiver r;
  receivers_.push_back(&r);
  r.cv.wait(l, [&] { return closed_ || r.slot.has_value(); });
  if (!r.slot) {
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), &r), receivers_.end());
  }
  return std::move(r.slot);
}

}  // namespace ostrel
