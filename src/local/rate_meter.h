// RateMeter: the transfer rate as a moving average over the last few
// seconds, and the time left at that rate. It is fed samples (a time and the
// count of bytes moved so far) and keeps those of the last `window`; the rate
// is the bytes moved between the oldest kept sample and the newest, divided
// by the time between them. So a stall shows within one window, and a burst
// does not make the rate jump for longer than that.
//
// Time is given by the caller in nanoseconds of a monotonic clock, so tests
// feed it made-up times.
//
// Thread safety: none; one owner (the status line's drawing thread).
#pragma once

#include <cstdint>
#include <deque>

namespace ostrel {

class RateMeter {
 public:
  // `window_ns` > 0: how far back the average reaches.
  explicit RateMeter(int64_t window_ns = 5'000'000'000);

  // Adds a sample: `bytes` moved in all by time `now_ns`. Times must not go
  // back; a count that goes back (should not happen) restarts the average.
  void Sample(int64_t now_ns, int64_t bytes);

  // Bytes per second over the kept samples; -1 while they span less than
  // half a second (too short to say anything).
  double Rate() const;

 private:
  struct Point {
    int64_t t;
    int64_t bytes;
  };
  const int64_t window_ns_;
  std::deque<Point> points_;
};

// Whole seconds left for `remaining` bytes at `rate` bytes per second,
// rounded up; -1 when it cannot be told (no rate yet, or a rate of 0 with
// bytes left). 0 when nothing is left.
int64_t EtaSeconds(int64_t remaining, double rate);

}  // namespace ostrel
