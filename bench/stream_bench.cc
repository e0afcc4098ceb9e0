// What the byte stream of every transfer passes through: the progress
// counter (CountedReader/CountedWriter, with and without the bar) and the
// rate limiter, over an in-memory source, so the figures are the wrappers'
// own cost. Reads are of 64 KiB and 512 KiB, the sizes the HTTP layer asks for.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/writer.h"
#include "local/progress.h"
#include "local/ratelimit.h"

namespace ostrel {
namespace {

constexpr int64_t kTotal = int64_t{1} << 30;  // 1 GiB per pass

// An endless source that copies from a preset block (as a page-cache read would).
class MemSource : public BodyReader {
 public:
  explicit MemSource(int64_t total) : left_(total), block_(1 << 20, 'x') {}
  Status Read(char* buf, size_t n, size_t* got) override {
    *got = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(n), left_,
                                                  static_cast<int64_t>(block_.size())}));
    std::memcpy(buf, block_.data(), *got);
    left_ -= static_cast<int64_t>(*got);
    return Status::OK();
  }

 private:
  int64_t left_;
  std::string block_;
};

class NullWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

void Drain(BodyReader* r, std::vector<char>& buf) {
  size_t got = 0;
  while (r->Read(buf.data(), buf.size(), &got).ok() && got > 0) benchmark::DoNotOptimize(got);
}

void BM_Plain(benchmark::State& state) {
  std::vector<char> buf(state.range(0));
  for (auto _ : state) {
    MemSource src(kTotal);
    Drain(&src, buf);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CountedReader(benchmark::State& state) {
  std::vector<char> buf(state.range(0));
  const bool show = state.range(1) != 0;
  // Frames go to /dev/null through a real write, as to a redirected stdout.
  FdWriter devnull(::open("/dev/null", O_WRONLY));
  consoleW = 120;
  for (auto _ : state) {
    MemSource src(kTotal);
    CountedReader r(&src, kTotal, show, &devnull);
    Drain(&r, buf);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_CountedWriter(benchmark::State& state) {
  std::string chunk(state.range(0), 'y');
  NullWriter sink;
  FdWriter devnull(::open("/dev/null", O_WRONLY));
  consoleW = 120;
  for (auto _ : state) {
    CountedWriter w(&sink, kTotal, true, &devnull);
    for (int64_t done = 0; done < kTotal; done += static_cast<int64_t>(chunk.size())) {
      benchmark::DoNotOptimize(w.Write(chunk));
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// A limit far above the stream's speed: the limiter's bookkeeping alone.
void BM_LimitedReaderUnbound(benchmark::State& state) {
  std::vector<char> buf(state.range(0));
  for (auto _ : state) {
    MemSource src(kTotal);
    CountedReader counted(&src, kTotal, false);
    RateLimitedReader r(&counted, int64_t{1} << 40);
    Drain(&r, buf);
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_Plain)->Arg(64 << 10)->Arg(512 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedReader)
    ->Args({64 << 10, 0})
    ->Args({64 << 10, 1})
    ->Args({512 << 10, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountedWriter)->Arg(16 << 10)->Arg(64 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitedReaderUnbound)->Arg(64 << 10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
