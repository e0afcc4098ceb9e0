#include "local/rate_meter.h"

#include <cmath>

namespace ostrel {

namespace {
constexpr int64_t kMinSpanNs = 500'000'000;
}  // namespace

RateMeter::RateMeter(int64_t window_ns) : window_ns_(window_ns > 0 ? window_ns : 1) {}

void RateMeter::Sample(int64_t now_ns, int64_t bytes) {
  if (!points_.empty() && (bytes < points_.back().bytes || now_ns < points_.back().t)) {
    points_.clear();
  }
  points_.push_back(Point{now_ns, bytes});
  // Keep the newest sample at or before the window's start, so the kept
  // samples span the whole window once the meter has run that long.
  while (points_.size() > 2 && points_[1].t <= now_ns - window_ns_) points_.pop_front();
}

double RateMeter::Rate() const {
  if (points_.size() < 2) return -1;
  const Point& first = points_.front();
  const Point& last = points_.back();
  const int64_t span = last.t - first.t;
  if (span < kMinSpanNs) return -1;
  return static_cast<double>(last.bytes - first.bytes) * 1e9 / static_cast<double>(span);
}

int64_t EtaSeconds(int64_t remaining, double rate) {
  if (remaining <= 0) return 0;
  if (!(rate > 0)) return -1;
  const double s = std::ceil(static_cast<double>(remaining) / rate);
  if (s > 1e12) return -1;  // beyond any sensible display
  return static_cast<int64_t>(s);
}

}  // namespace ostrel
