// The wide-area link the emulator serves every connection as: a delay
// before each reply's first byte (a round trip), one round trip more before
// the first reply of a new connection (the TCP handshake the peer waited for
// before it could send its request), and a rate each connection sends and
// receives at (each direction on its own, as a full-duplex link). Both off
// (0) by default: loopback as it is. A connection that falls behind its
// rate within a body (a late wake-up on a busy machine) catches up by at
// most 20 ms worth of bytes, so the rate holds on average without bursts; a
// direction idle for more than 10 ms (between the requests of a kept-alive
// connection) starts its next body on schedule, so reusing a connection
// gains the round trips it saves and no more.
//
// A connection is served on one worker thread for its whole life, keep-alive
// requests included, so the pace of a connection is kept per thread, keyed
// by the connection's addresses; a thread that takes another connection
// starts that connection afresh.
//
// A link rate (0 by default: none) caps every connection together, each
// direction on its own, as the one line all of them share would: a
// connection's bytes go no sooner than both its own rate and the link's
// allow. The link's schedule is kept under a mutex; it has the same
// catch-up and idle rules as a connection's.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace ostrel::emu {

struct LinkStats {
  int64_t delayed_replies = 0;  // replies that waited the latency
  int64_t handshakes = 0;       // of them, first replies of a new connection
  int64_t paced_sent = 0;       // body bytes sent under the rate
  int64_t paced_received = 0;   // body bytes received under the rate
  int64_t paced_waits = 0;      // times a connection waited for its rate
  int64_t link_waits = 0;       // of them, waits the link's rate made longer
};

class Link {
 public:
  // `sleep` waits the given time and answers false when the emulator stops
  // meanwhile (the caller then gives up the connection).
  using SleepFn = std::function<bool(std::chrono::nanoseconds)>;
  Link(int64_t latency_ms, int64_t conn_rate, SleepFn sleep, int64_t link_rate = 0);

  bool shaped() const { return latency_.count() > 0 || paced(); }
  bool paced() const { return rate_ > 0 || link_rate_ > 0; }
  // The most bytes a sender should write before telling Sent: a paced
  // connection's bytes arrive no sooner than the rate allows, give or take
  // one slice.
  size_t slice() const { return paced() ? kSlice : SIZE_MAX; }
  static constexpr size_t kSlice = 16384;

  // Before a reply's first byte on the connection identified by its peer
  // address, peer port and local port: waits the latency, twice on the
  // connection's first reply.
  bool BeforeReply(const std::string& peer, int peer_port, int local_port);
  // For `n` bytes going out on (come in from) the connection identified by
  // its peer address, peer port and local port: counts them and waits until
  // the connection's rate allows them. A sender calls Sent before it writes
  // the bytes, so the counters never lag behind what the peer holds.
  bool Sent(const std::string& peer, int peer_port, int local_port, size_t n);
  bool Received(const std::string& peer, int peer_port, int local_port, size_t n);

  LinkStats stats() const;

 private:
  bool Pace(bool send, const std::string& peer, int peer_port, int local_port, size_t n);

  const std::chrono::milliseconds latency_;
  const int64_t rate_;  // bytes per second per connection and direction; 0: unlimited
  const SleepFn sleep_;
  const int64_t link_rate_;  // bytes per second of all connections together, each direction
  std::atomic<int64_t> delayed_{0}, handshakes_{0}, sent_{0}, received_{0}, waits_{0};
  std::atomic<int64_t> link_waits_{0};
  // The link's schedule: when each direction is free again, and when it
  // last paced (guarded by mu_).
  std::mutex mu_;
  std::chrono::steady_clock::time_point link_send_free_{}, link_recv_free_{};
  std::chrono::steady_clock::time_point link_send_rested_{}, link_recv_rested_{};
};

}  // namespace ostrel::emu
