#include "emulator/link.h"

#include <algorithm>

namespace ostrel::emu {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kCatchUp{20};
// A direction that moved nothing for longer than this was idle (between
// requests, or waiting for the reply's latency), not late: its next bytes
// start on schedule, without a catch-up burst. Within a body the next
// bytes follow the last wait at once.
constexpr std::chrono::milliseconds kIdle{10};

// The pace of the connection the current thread serves: the times each
// direction is free again (the schedule is absolute, so a sleep that ends
// late is made up by the next one, never added up).
struct ConnPace {
  const void* link = nullptr;
  std::string peer;
  int peer_port = -1;
  int local_port = -1;
  Clock::time_point send_free{}, recv_free{};
  Clock::time_point send_rested{}, recv_rested{};  // when each direction last paced
  bool greeted = false;  // its first reply has paid the handshake
};
thread_local ConnPace t_pace;

// The state of the connection the current thread serves, afresh when the
// thread has taken another connection since.
ConnPace& Conn(const void* link, const std::string& peer, int peer_port, int local_port,
               Clock::time_point now) {
  ConnPace& c = t_pace;
  if (c.link != link || c.peer_port != peer_port || c.local_port != local_port || c.peer != peer) {
    c = ConnPace{link, peer, peer_port, local_port, now, now, now, now, false};
  }
  return c;
}

// Moves a direction's schedule for `n` bytes at `rate` and answers when
// they may go: an idle direction starts now, one that fell behind within a
// body catches up by at most kCatchUp.
Clock::time_point Schedule(Clock::time_point now, int64_t rate, size_t n, Clock::time_point* free,
                           Clock::time_point* rested) {
  if (now - *rested > kIdle) {
    // An idle link has no time to make up: a connection kept alive between
    // requests moves its next body at the rate, as a new one does.
    *free = now;
  } else if (*free < now - kCatchUp) {
    // A connection that fell behind its schedule within a body (a late
    // wake-up on a busy machine) may catch up by kCatchUp's worth of bytes,
    // as a link's buffers would let it; beyond that the time is lost.
    *free = now - kCatchUp;
  }
  *free += std::chrono::nanoseconds(static_cast<int64_t>(n) * 1000000000 / rate);
  return *free;
}

}  // namespace

Link::Link(int64_t latency_ms, int64_t conn_rate, SleepFn sleep, int64_t link_rate)
    : latency_(latency_ms), rate_(conn_rate), sleep_(std::move(sleep)), link_rate_(link_rate) {}

bool Link::BeforeReply(const std::string& peer, int peer_port, int local_port) {
  if (latency_.count() <= 0) return true;
  delayed_.fetch_add(1, std::memory_order_relaxed);
  ConnPace& c = Conn(this, peer, peer_port, local_port, Clock::now());
  if (!c.greeted) {
    // A client that reuses its connections pays this once; one that opens a
    // connection per request pays it every time, as over a real link.
    c.greeted = true;
    handshakes_.fetch_add(1, std::memory_order_relaxed);
    return sleep_(2 * latency_);
  }
  return sleep_(latency_);
}

bool Link::Sent(const std::string& peer, int peer_port, int local_port, size_t n) {
  return Pace(true, peer, peer_port, local_port, n);
}

bool Link::Received(const std::string& peer, int peer_port, int local_port, size_t n) {
  return Pace(false, peer, peer_port, local_port, n);
}

bool Link::Pace(bool send, const std::string& peer, int peer_port, int local_port, size_t n) {
  if (!paced() || n == 0) return true;
  const Clock::time_point now = Clock::now();
  ConnPace& c = Conn(this, peer, peer_port, local_port, now);
  (send ? sent_ : received_).fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  Clock::time_point& rested = send ? c.send_rested : c.recv_rested;
  Clock::time_point go = now;
  if (rate_ > 0) go = Schedule(now, rate_, n, send ? &c.send_free : &c.recv_free, &rested);
  if (link_rate_ > 0) {
    // The bytes join the link's queue once the connection may send them, so
    // a connection held back by its own rate does not take the link's time
    // from the others.
    std::lock_guard<std::mutex> lock(mu_);
    Clock::time_point& lfree = send ? link_send_free_ : link_recv_free_;
    Clock::time_point& lrested = send ? link_send_rested_ : link_recv_rested_;
    const Clock::time_point own = go;
    go = std::max(go, Schedule(now, link_rate_, n, &lfree, &lrested));
    lrested = now;
    if (go > own + std::chrono::milliseconds(1)) link_waits_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto wait = go - now;
  // Waits shorter than a millisecond are left to add up: the schedule keeps
  // them, and sleeping for each would cost more than it paces.
  if (wait < std::chrono::milliseconds(1)) {
    rested = now;
    return true;
  }
  waits_.fetch_add(1, std::memory_order_relaxed);
  const bool go_on = sleep_(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
  rested = Clock::now();
  return go_on;
}

LinkStats Link::stats() const {
  LinkStats s;
  s.delayed_replies = delayed_.load(std::memory_order_relaxed);
  s.handshakes = handshakes_.load(std::memory_order_relaxed);
  s.paced_sent = sent_.load(std::memory_order_relaxed);
  s.paced_received = received_.load(std::memory_order_relaxed);
  s.paced_waits = waits_.load(std::memory_order_relaxed);
  s.link_waits = link_waits_.load(std::memory_order_relaxed);
  return s;
}

}  // namespace ostrel::emu
