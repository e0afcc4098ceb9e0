/*
 * Slows streams by charging each byte to a token bucket that time refills. The wrappers cut
 * transfers into pieces of at most Chunk() bytes and call TokenBucket::Wait for each; the bucket
 * may go into debt, and the caller sleeps that debt off. The Limit helpers choose between no
 * wrapper, one with its own bucket, and one charging a bucket shared by the run.
 */
#include "local/ratelimit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace ostrel {
namespace {

class SteadyClock : public RateClock {
 public:
  int64_t NowNanos() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void SleepNanos(int64_t ns) override {
    if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
  }
};

}  // namespace

RateClock* SystemRateClock() {
  static SteadyClock clock;
  return &clock;
}

// Members initialise in declaration order, so chunk_ can use rate_ and capacity_, and last_ns_ can
// use clock_. With a rate and capacity of 1000, chunk_ is 125; at a rate of 4 it is 0.5 rounded up
// to 1.
TokenBucket::TokenBucket(double rate, int64_t capacity, RateClock* clock)
    : rate_(rate > 0 ? rate : 1),
      capacity_(std::max<int64_t>(capacity, 1)),
      chunk_(std::max<int64_t>(
          1, std::min<int64_t>(capacity_, static_cast<int64_t>(std::ceil(rate_ / 8))))),
      clock_(clock ? clock : SystemRateClock()),
      tokens_(static_cast<double>(capacity_)),
      last_ns_(clock_->NowNanos()) {}

void TokenBucket::Wait(int64_t n) {
  if (n <= 0) return;
  int64_t sleep_ns = 0;
  {
    std::lock_guard<std::mutex> l(mu_);
    const int64_t now = clock_->NowNanos();
    if (now > last_ns_) {
      tokens_ = std::min(static_cast<double>(capacity_),
                         tokens_ + static_cast<double>(now - last_ns_) * rate_ / 1e9);
      last_ns_ = now;
    }
    // At a rate of 1000 with 100 tokens left, taking 600 leaves -500 and a sleep of half a second.
    tokens_ -= static_cast<double>(n);
    // The debt is paid by the time that passes; the next Wait counts that
    // time from last_ns_, so the sleep itself refills the bucket. A debt
    // left by other threads is theirs and ours together: we sleep until all
    // of it up to our own tokens is paid.
    if (tokens_ < 0) sleep_ns = static_cast<int64_t>(std::ceil(-tokens_ / rate_ * 1e9));
  }
  if (sleep_ns > 0) clock_->SleepNanos(sleep_ns);
}

Status LimitedReader::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  const size_t want = std::min<size_t>(n, static_cast<size_t>(bucket_->Chunk()));
  Status st = r_->Read(buf, want, got);
  // Only bytes actually read are charged, so a short read costs less and the end of the stream
  // costs nothing.
  if (*got > 0) bucket_->Wait(static_cast<int64_t>(*got));
  return st;
}

Status LimitedWriter::Write(std::string_view data) {
  const size_t chunk = static_cast<size_t>(bucket_->Chunk());
  while (!data.empty()) {
    const size_t piece = std::min(data.size(), chunk);
    // The writer knows the size beforehand and pays before the piece goes out; a failed write does
    // not give the tokens back.
    bucket_->Wait(static_cast<int64_t>(piece));
    Status st = w_->Write(data.substr(0, piece));
    if (!st.ok()) return st;
    data.remove_prefix(piece);
  }
  return Status::OK();
}

BodyReader* LimitReader(BodyReader* r, int64_t limit, std::unique_ptr<BodyReader>* holder,
                        RateClock* clock) {
  if (limit <= 0) {
    // This destroys a wrapper left from earlier use, so a pointer returned before through the same
    // holder must no longer be used.
    holder->reset();
    return r;
  }
  *holder = std::make_unique<RateLimitedReader>(r, limit, clock);
  return holder->get();
}

Writer* LimitWriter(Writer* w, int64_t limit, std::unique_ptr<Writer>* holder, RateClock* clock) {
  if (limit <= 0) {
    holder->reset();
    return w;
  }
  *holder = std::make_unique<RateLimitedWriter>(w, limit, clock);
  return holder->get();
}

std::unique_ptr<TokenBucket> RunLimit(int64_t limit, RateClock* clock) {
  if (limit <= 0) return nullptr;
  return std::make_unique<TokenBucket>(static_cast<double>(limit), std::max<int64_t>(limit / 2, 1),
                                       clock);
}

BodyReader* LimitReader(BodyReader* r, TokenBucket* run, int64_t limit,
                        std::unique_ptr<BodyReader>* holder) {
  if (run == nullptr) return LimitReader(r, limit, holder);
  *holder = std::make_unique<LimitedReader>(r, run);
  return holder->get();
}

Writer* LimitWriter(Writer* w, TokenBucket* run, int64_t limit, std::unique_ptr<Writer>* holder) {
  if (run == nullptr) return LimitWriter(w, limit, holder);
  *holder = std::make_unique<LimitedWriter>(w, run);
  return holder->get();
}

}  // namespace ostrel
