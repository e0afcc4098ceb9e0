// The speed limiter of transfers: a token bucket (rate tokens per second, at
// most `capacity` tokens, one token per byte) and two wrappers that spend it:
// a reader (upload bodies) and a writer (download blocks into their file).
//
// Contract: over any stretch of t seconds a limited stream passes at most
// capacity + rate * t bytes; it adds no byte, drops none, keeps the order,
// passes the wrapped stream's errors on unchanged and never fails on its own
// account. A limit of 0 or less means no limiter at all (the Limit* helpers
// then hand back the stream itself).
//
// Bytes are let through in pieces of at most 1/8 of a second's worth (and at
// most `capacity`), so a slow limit still moves data several times a second
// and never stalls a connection for longer than its time limits allow.
//
// A run's limit (--speedlimit) is one bucket shared by every thread and file
// of the run (RunLimit): the limit holds for the run as a whole, however many
// transfers run at once.
//
// Thread safety: a bucket may be shared by any number of threads (Wait takes
// its lock, and sleeps outside it); each wrapper belongs to one transfer on
// one thread. The clock is injectable for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/body_stream.h"
#include "base/status.h"
#include "base/writer.h"

namespace ostrel {

// Time for the limiter: a monotonic clock and a sleep.
class RateClock {
 public:
  virtual ~RateClock() = default;
  virtual int64_t NowNanos() = 0;
  virtual void SleepNanos(int64_t ns) = 0;
};
// The steady clock and a real sleep. Safe from any thread.
RateClock* SystemRateClock();

class TokenBucket {
 public:
  // rate > 0 tokens per second; capacity >= 1. Starts full. nullptr clock:
  // SystemRateClock().
  TokenBucket(double rate, int64_t capacity, RateClock* clock = nullptr);

  // Takes n tokens, sleeping until the bucket has paid for them. n may exceed
  // the capacity (the wait then covers the excess). Threads that wait at once
  // are served in the order they took their tokens, each sleeping for its own
  // share of the debt.
  void Wait(int64_t n);

  // The largest piece a wrapper lets through before waiting.
  int64_t Chunk() const { return chunk_; }

 private:
  const double rate_;
  const int64_t capacity_;
  const int64_t chunk_;
  RateClock* clock_;
  std::mutex mu_;     // guards tokens_ and last_ns_
  double tokens_;     // may go negative: a debt the next wait pays
  int64_t last_ns_;   // when tokens_ was last refilled
};

// Reads at most Chunk() bytes from `r`, then waits for them before handing
// them on. `r` and `bucket` must outlive it.
class LimitedReader : public BodyReader {
 public:
  LimitedReader(BodyReader* r, TokenBucket* bucket) : r_(r), bucket_(bucket) {}
  Status Read(char* buf, size_t n, size_t* got) override;

 private:
  BodyReader* r_;
  TokenBucket* bucket_;
};

// Waits for each piece of at most Chunk() bytes, then writes it to `w`.
class LimitedWriter : public Writer {
 public:
  LimitedWriter(Writer* w, TokenBucket* bucket) : w_(w), bucket_(bucket) {}
  Status Write(std::string_view data) override;

 private:
  Writer* w_;
  TokenBucket* bucket_;
};

// A stream limited to `limit` bytes per second (a bucket with rate and
// capacity `limit`), owning its bucket. Use the Limit* helpers.
class RateLimitedReader : public BodyReader {
 public:
  RateLimitedReader(BodyReader* r, int64_t limit, RateClock* clock = nullptr)
      : bucket_(static_cast<double>(limit), limit, clock), reader_(r, &bucket_) {}
  Status Read(char* buf, size_t n, size_t* got) override { return reader_.Read(buf, n, got); }

 private:
  TokenBucket bucket_;
  LimitedReader reader_;
};

class RateLimitedWriter : public Writer {
 public:
  RateLimitedWriter(Writer* w, int64_t limit, RateClock* clock = nullptr)
      : bucket_(static_cast<double>(limit), limit, clock), writer_(w, &bucket_) {}
  Status Write(std::string_view data) override { return writer_.Write(data); }

 private:
  TokenBucket bucket_;
  LimitedWriter writer_;
};

// `r` limited to `limit` bytes per second, or `r` itself when limit <= 0
// (no limiter). *holder owns the wrapper (reset when there is none) and must
// live as long as the result is used.
BodyReader* LimitReader(BodyReader* r, int64_t limit, std::unique_ptr<BodyReader>* holder,
                        RateClock* clock = nullptr);
Writer* LimitWriter(Writer* w, int64_t limit, std::unique_ptr<Writer>* holder,
                    RateClock* clock = nullptr);

// A run's limit of `limit` bytes per second, to share among all its
// transfers; nullptr when limit <= 0 (none). Its capacity is half a second's
// worth: over any ten seconds the run passes at most 5% more than the limit.
std::unique_ptr<TokenBucket> RunLimit(int64_t limit, RateClock* clock = nullptr);
// `r` (`w`) limited by the run's shared bucket `run` when there is one, else
// as above by a `limit` of its own. *holder as above.
BodyReader* LimitReader(BodyReader* r, TokenBucket* run, int64_t limit,
                        std::unique_ptr<BodyReader>* holder);
Writer* LimitWriter(Writer* w, TokenBucket* run, int64_t limit, std::unique_ptr<Writer>* holder);

}  // namespace ostrel
