// Throughput of the HTTP layer on loopback: GET into a discarding sink and
// PUT from an in-memory reader, through one kept-alive connection of the
// shared client, against a minimal raw-socket server (so the figure is the
// client's, not a server library's).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "service/http.h"

namespace ostrel {
namespace {

// 256 MiB for each transfer. The server does not parse Content-Length but counts to this number,
// so a PUT must send exactly kBody bytes or the connection loses its place.
constexpr size_t kBody = 256u << 20;

// One thread accepts and one thread per connection runs Serve. The workers share only payload_,
// which is not written after construction.
class BlastServer {
 public:
  BlastServer() : payload_(8u << 20, 'p') {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname below reads back the
    // one it chose, for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        workers_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }
  // shutdown comes before join because on Linux it wakes the accept call the acceptor is blocked
  // in; that call then fails, the loop ends and join can return.
  ~BlastServer() {
    ::shutdown(lfd_, SHUT_RDWR);
    ::close(lfd_);
    acceptor_.join();
    for (auto& t : workers_) t.detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }

 private:
  void Serve(int fd) {
    std::vector<char> buf(1 << 20);
    std::string head;
    for (;;) {
      size_t end;
      // A request head may arrive in pieces, and one recv may also bring the first bytes of a PUT
      // body, so head can run past the blank line.
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return (void)::close(fd);
        head.append(buf.data(), static_cast<size_t>(n));
      }
      const bool put = head.rfind("PUT", 0) == 0;
      // Body bytes already received. With a head of 200 bytes and end at 96, have is 200 - 100 =
      // 100, and the PUT loop waits for kBody - 100 more.
      size_t have = head.size() - (end + 4);
      head.clear();
      if (put) {
        size_t left = kBody - have;
        while (left > 0) {
          ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), left), 0);
          if (n <= 0) return (void)::close(fd);
          left -= static_cast<size_t>(n);
        }
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
      } else {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        size_t left = kBody;
        while (left > 0) {
          // send may take less than asked. Each call starts at the front of payload_ again, which
          // does no harm as its bytes are all alike. 256 MiB takes at least 32 calls of 8 MiB.
          ssize_t n = ::send(fd, payload_.data(), std::min(payload_.size(), left), MSG_NOSIGNAL);
          if (n <= 0) return (void)::close(fd);
          left -= static_cast<size_t>(n);
        }
      }
    }
  }

  std::string payload_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

class NullSink : public BodySink {
 public:
  Status Write(std::string_view) override { return Status::OK(); }
};

class MemReader : public BodyReader {
 public:
  explicit MemReader(size_t total) : left_(total), block_(4u << 20, 'u') {}
  Status Read(char* buf, size_t n, size_t* got) override {
    // Limited by the caller's buffer, what is left and the block. Once left_ is 0 this gives 0
    // with an OK status, which marks the end of the body.
    size_t k = std::min({n, left_, block_.size()});
    std::memcpy(buf, block_.data(), k);
    left_ -= k;
    *got = k;
    return Status::OK();
  }

 private:
  size_t left_;
  std::string block_;
};

// Started on first use and never deleted, so the workers can read payload_ until the process ends.
BlastServer& Server() {
  static BlastServer* s = new BlastServer();
  return *s;
}

void BM_SharedClientGet(benchmark::State& state) {
  HttpRequest req;
  req.url = Server().url();
  NullSink sink;
  for (auto _ : state) {
    HttpResponse resp;
    Status st = SharedClient().Do(req, &resp, {&sink, -1});
    if (!st.ok() || resp.body_bytes != static_cast<int64_t>(kBody)) state.SkipWithError("get failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
// Wall time, since much of a pass is spent waiting for the server's thread, which this thread's
// CPU time would not show.
BENCHMARK(BM_SharedClientGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SharedClientPut(benchmark::State& state) {
  for (auto _ : state) {
    MemReader reader(kBody);
    HttpRequest req;
    req.method = "PUT";
    req.url = Server().url();
    req.reader = &reader;
    req.content_length = kBody;
    HttpResponse resp;
    Status st = SharedClient().Do(req, &resp);
    if (!st.ok() || resp.status != 200) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_SharedClientPut)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with an inactivity limit set, so the progress callback runs.
void BM_TimeoutClientPut(benchmark::State& state) {
  for (auto _ : state) {
    auto c = NewTimeoutClient(std::chrono::milliseconds(5000), std::chrono::milliseconds(300000),
                              std::chrono::milliseconds(300000));
    MemReader reader(kBody);
    HttpRequest req;
    req.method = "PUT";
    req.url = Server().url();
    req.reader = &reader;
    req.content_length = kBody;
    HttpResponse resp;
    Status st = c->Do(req, &resp);
    if (!st.ok() || resp.status != 200) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_TimeoutClientPut)->Unit(benchmark::kMillisecond)->UseRealTime();

// The curl tool on the same server, for a side-by-side figure.
void BM_CurlToolGet(benchmark::State& state) {
  const std::string cmd = "curl -s -o /dev/null " + Server().url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlToolGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolPut(benchmark::State& state) {
  // The upload comes from a pipe, whose length curl cannot know, so it would send chunks; Serve
  // counts raw bytes, hence the fixed Content-Length and the removed Transfer-Encoding. The empty
  // Expect stops curl waiting for a 100 Continue that Serve never sends.
  const std::string cmd = "head -c " + std::to_string(kBody) + " /dev/zero | curl -s -o /dev/null -H 'Expect:' -T - " +
                          "-H 'Content-Length: " + std::to_string(kBody) + "' -H 'Transfer-Encoding:' " + Server().url();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_CurlToolPut)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace ostrel

BENCHMARK_MAIN();
