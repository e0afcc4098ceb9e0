// The HTTP layer against tiny raw-socket servers in this file: they test the
// client's wire forms, its timers and its connection reuse, not the service.
#include "service/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "transfer/retry.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Seconds elapsed since t0 on the steady clock, so a change of the system time during a test
// cannot bend the measured limits.
double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sends the whole of data or returns false. One send may take only part of it, so the view is cut
// by what went out and the loop goes on with the rest.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a connection the client has already closed into an error
    // return. Without it SIGPIPE would end the whole test process, and several tests make the
    // client hang up early.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// One parsed request as the server saw it.
struct SeenRequest {
  std::string head;  // request line and headers, as sent
  std::string body;
  // Finds a header by name in any letter case and returns its value without leading blanks. A
  // missing header gives "<absent>", so a header sent with an empty value ("") can be told from
  // one not sent at all.
  std::string Header(std::string_view name) const {
    std::string lower_head;
    for (char c : head) lower_head.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The key is the line break, the name and the colon. A search for "Host" therefore cannot hit
    // "X-Host:", nor text within a value or the request line.
    std::string key = "\r\n";
    for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    key += ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "<absent>";
    // Lower-casing byte by byte keeps the length, so an offset found in lower_head is valid in
    // head, and the value comes back in its original case.
    size_t start = at + key.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  bool HasHeader(std::string_view name) const { return Header(name) != "<absent>"; }
};

// A loopback server: a thread per connection runs `serve(fd)`. Counts the
// connections it accepted.
class RawServer {
 public:
  // Once the constructor returns, the port is known and listening, so a client may connect at
  // once. With a null serve no thread is started: connections are queued by the kernel but never
  // accepted.
  explicit RawServer(std::function<void(int fd, RawServer& self)> serve, int backlog = 64)
      : serve_(std::move(serve)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    // The port stays zero from the braces, so the kernel picks a free one at bind. getsockname
    // then reads it back for port() and url(), and tests running side by side do not collide.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(lfd_, backlog), 0);
    if (serve_) acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  // Stops in a fixed order: raise the flag, wake and join the acceptor, wake the workers, join
  // them, close the sockets. A serve function must return once its socket is shut down or
  // stopping() is true, or the join waits forever.
  ~RawServer() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    // After this join no new entry can reach conns_ or workers_, so the loops below see the final
    // lists.
    if (acceptor_.joinable()) acceptor_.join();
    {
      // The lock is released before the workers are joined, because a worker may still need mu_ in
      // Record.
      std::lock_guard<std::mutex> l(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    // Descriptors are closed only after their workers have ended. Closed earlier, a number could
    // be reused by another socket while a worker still reads from it. It also means a connection
    // stays open after its serve function returns.
    for (int fd : conns_) ::close(fd);
    ::close(lfd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  // For serve functions that hold a connection without reading: they poll this so that the
  // destructor can join them.
  bool stopping() const { return stop_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Reads one request (Content-Length or chunked body). False on EOF.
  static bool ReadRequest(int fd, std::string* buf, SeenRequest* out) {
    // buf belongs to the connection and must be passed again for its next request: bytes received
    // beyond this request stay in it. Reading goes on until the blank line that ends the headers
    // is there, however the bytes were split.
    size_t end;
    while ((end = buf->find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(fd, buf)) return false;
    }
    // The head keeps the line break of its last header line (end + 2), which Header needs to find
    // where that value ends. The erase takes all four bytes of the separator.
    out->head = buf->substr(0, end + 2);
    buf->erase(0, end + 4);
    out->body.clear();
    std::string te = out->Header("Transfer-Encoding");
    if (te == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf->find("\r\n")) == std::string::npos) {
          if (!Fill(fd, buf)) return false;
        }
        // The size line is hexadecimal: "1b58" gives 7000. The wait below then asks for the size
        // line, its break, the data and the break after the data.
        size_t n = std::stoul(buf->substr(0, eol), nullptr, 16);
        while (buf->size() < eol + 2 + n + 2) {
          if (!Fill(fd, buf)) return false;
        }
        out->body += buf->substr(eol + 2, n);
        buf->erase(0, eol + 2 + n + 2);
        // The chunk of size zero ends the body. Its own closing break was erased just above, so
        // buf now starts at the next request.
        if (n == 0) break;
      }
    } else if (out->HasHeader("Content-Length")) {
      size_t n = std::stoul(out->Header("Content-Length"));
      while (buf->size() < n) {
        if (!Fill(fd, buf)) return false;
      }
      out->body = buf->substr(0, n);
      buf->erase(0, n);
    }
    return true;
  }

  // Called from the worker threads, so the list is guarded by mu_.
  void Record(const SeenRequest& r) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(r);
  }
  // Returns a copy taken under the lock. Callers can index it while workers are still recording,
  // but each call is a fresh snapshot.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  // Appends whatever has arrived, blocking until there is something. End of stream and a receive
  // error both give false, which ends ReadRequest and with it the serve loop.
  static bool Fill(int fd, std::string* buf) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf->append(tmp, static_cast<size_t>(n));
    return true;
  }

  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      // The descriptor can be valid although the server is stopping, if a client connected just
      // then. It is not in conns_ yet, so it has to be closed here.
      if (fd < 0 || stop_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Counted before the worker starts, so a client that has its reply can rely on accepted()
      // including its connection.
      ++accepted_;
      std::lock_guard<std::mutex> l(mu_);
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve_(fd, *this); });
    }
  }

  std::function<void(int, RawServer&)> serve_;
  int lfd_ = -1;
  int port_ = 0;
  // Read by the acceptor and the workers without mu_, hence atomic, as is the counter below.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  // Guards seen_, and also conns_ and workers_ while the acceptor may still add to them.
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<SeenRequest> seen_;
};

// Keep-alive server: records every request and answers with `reply(req)`.
std::function<void(int, RawServer&)> Answering(std::function<std::string(const SeenRequest&)> reply) {
  return [reply](int fd, RawServer& self) {
    std::string buf;
    SeenRequest r;
    while (RawServer::ReadRequest(fd, &buf, &r)) {
      // Recorded before the answer goes out: when the client's Do returns with the reply, the
      // request is already in seen().
      self.Record(r);
      if (!SendAll(fd, reply(r))) return;
    }
  };
}

// Builds a full reply with a Content-Length taken from body, so the connection can be kept for the
// next request. extra holds whole header lines, each with its own line break at the end, as in
// "Location: /same\r\n".
std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

class StringSink : public BodySink {
 public:
  // Appends first and checks afterwards, so data also holds the piece that caused the failure.
  // With fail_after at 100, the write that brings the total to 101 or more fails; a negative value
  // never fails.
  Status Write(std::string_view d) override {
    data.append(d);
    return fail_after >= 0 && static_cast<int64_t>(data.size()) > fail_after ? Status::Error("disk full")
                                                                               : Status::OK();
  }
  std::string data;
  int64_t fail_after = -1;
};

// Yields `total` bytes of 'x' in reads of at most `step` bytes.
class PatternReader : public BodyReader {
 public:
  PatternReader(int64_t total, size_t step = 1 << 20) : left_(total), step_(step) {}
  // Gives the smallest of the caller's room, the step and what is left. Once nothing is left it
  // succeeds with zero bytes, which marks the end. A total of 300000 in steps of 7000 takes 42
  // full reads and one of 6000, given enough room.
  Status Read(char* buf, size_t n, size_t* got) override {
    if (fail) return Status::Error("read failed");
    size_t k = std::min<size_t>({n, step_, static_cast<size_t>(left_)});
    std::memset(buf, 'x', k);
    left_ -= static_cast<int64_t>(k);
    *got = k;
    return Status::OK();
  }
  bool fail = false;

 private:
  int64_t left_;
  size_t step_;
};

TEST(HttpClient, RequestFormsOnTheWire) {
  RawServer srv(Answering([](const SeenRequest& r) {
    // The reply to HEAD announces 12345 bytes and sends none. A client that waited for them would
    // hang here.
    if (r.head.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 12345\r\n\r\n");
    return Reply(200, "ok", "X-SessionId: s-1\r\nETag: \"e1\"\r\n");
  }));
  HttpClient c(HttpLimits{});
  HttpResponse resp;

  HttpRequest post;
  post.method = "POST";
  post.url = srv.url("/a%20b?uploads=");
  // The connection goes to the address in the URL while the Host header carries this name, as
  // checked on s[0] below.
  post.host = "vault.proxy.example:8080";
  post.headers.Add("Authorization", "Varkel pk:sig");
  ASSERT_TRUE(c.Do(post, &resp).ok());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  EXPECT_EQ(resp.headers.Get("x-sessionid"), "s-1");
  EXPECT_EQ(resp.headers.Get("Etag"), "\"e1\"");

  HttpRequest put;
  put.method = "PUT";
  put.url = srv.url("/f");
  put.headers.Add("Content-Type", "application/octet-stream");
  PatternReader reader(100000);
  put.reader = &reader;
  put.content_length = 100000;
  ASSERT_TRUE(c.Do(put, &resp).ok());

  HttpRequest fin;  // a POST with a body and an empty Content-Type
  fin.method = "POST";
  fin.url = srv.url("/f?uploadId=u");
  fin.headers.Add("Content-Type", "");
  fin.has_body = true;
  fin.body = "e1,e2";
  ASSERT_TRUE(c.Do(fin, &resp).ok());

  HttpRequest del;
  del.method = "DELETE";
  del.url = srv.url("/f");
  ASSERT_TRUE(c.Do(del, &resp).ok());

  HttpRequest head;
  head.method = "HEAD";
  head.url = srv.url("/f?Signature=x");
  ASSERT_TRUE(c.Do(head, &resp).ok());
  EXPECT_EQ(resp.headers.Get("Content-Length"), "12345");
  EXPECT_EQ(resp.body, "");

  HttpRequest get;
  get.url = srv.url("/f");
  get.headers.Add("Range", "bytes=0-4194303");
  get.headers.Add("User-Agent", "Ostrel Manager:0.0.5");
  ASSERT_TRUE(c.Do(get, &resp).ok());

  // The requests were made one after the other by one thread, so s[0] to s[5] are in the order
  // POST, PUT, POST with body, DELETE, HEAD, GET.
  std::vector<SeenRequest> s = srv.seen();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0].head.substr(0, s[0].head.find("\r\n")), "POST /a%20b?uploads= HTTP/1.1");
  EXPECT_EQ(s[0].Header("Host"), "vault.proxy.example:8080");
  EXPECT_EQ(s[0].Header("Authorization"), "Varkel pk:sig");
  EXPECT_EQ(s[0].Header("Content-Length"), "0");
  EXPECT_FALSE(s[0].HasHeader("Content-Type"));
  EXPECT_FALSE(s[0].HasHeader("User-Agent"));

  EXPECT_EQ(s[1].head.substr(0, 6), "PUT /f");
  EXPECT_EQ(s[1].Header("Content-Length"), "100000");
  EXPECT_EQ(s[1].body, std::string(100000, 'x'));
  // libcurl can add "Expect: 100-continue" to an upload and then wait for an interim reply, which
  // this server never sends.
  EXPECT_FALSE(s[1].HasHeader("Expect"));
  EXPECT_EQ(s[1].Header("Host"), "127.0.0.1:" + std::to_string(srv.port()));

  // The empty value must reach the wire as an empty header; a dropped header would read "<absent>"
  // here.
  EXPECT_EQ(s[2].Header("Content-Type"), "");
  EXPECT_EQ(s[2].body, "e1,e2");

  EXPECT_EQ(s[3].head.substr(0, 9), "DELETE /f");
  EXPECT_EQ(s[4].head.substr(0, 7), "HEAD /f");
  EXPECT_EQ(s[5].Header("Range"), "bytes=0-4194303");
  EXPECT_EQ(s[5].Header("User-Agent"), "Ostrel Manager:0.0.5");
  EXPECT_EQ(srv.accepted(), 1);  // one kept-alive connection for all six
}

// One client used by one thread reuses one curl handle, which keeps its
// options between requests: nothing of a request (method, body, cap) may
// reach the next one.
TEST(HttpClient, ReusedHandleCarriesNothingOver) {
  RawServer srv(Answering([](const SeenRequest& r) {
    if (r.head.rfind("HEAD", 0) == 0) return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n");
    // The body is echoed behind a prefix, so a body left over from an earlier request would show
    // up in the reply.
    return Reply(200, "reply:" + r.body);
  }));
  HttpClient c(HttpLimits{});
  auto req = [&](const char* method) {
    HttpRequest r;
    r.method = method;
    r.url = srv.url("/r");
    return r;
  };
  HttpResponse resp;

  ASSERT_TRUE(c.Do(req("HEAD"), &resp).ok());
  EXPECT_EQ(resp.body, "");
  ASSERT_TRUE(c.Do(req("GET"), &resp).ok());  // a body again after HEAD
  EXPECT_EQ(resp.body, "reply:");

  HttpRequest from_memory = req("POST");
  from_memory.has_body = true;
  from_memory.body = "abc";
  ASSERT_TRUE(c.Do(from_memory, &resp).ok());
  from_memory.body = "gone";  // what the handle pointed at is no longer there
  HttpRequest streamed = req("POST");
  PatternReader reader(5);
  streamed.reader = &reader;
  streamed.content_length = 5;
  ASSERT_TRUE(c.Do(streamed, &resp).ok());
  EXPECT_EQ(resp.body, "reply:xxxxx");

  HttpRequest put = req("PUT");
  PatternReader put_reader(3);
  put.reader = &put_reader;
  put.content_length = 3;
  ASSERT_TRUE(c.Do(put, &resp).ok());
  ASSERT_TRUE(c.Do(req("DELETE"), &resp).ok());
  ASSERT_TRUE(c.Do(req("POST"), &resp).ok());  // no body: Content-Length 0

  // A cap on a captured body holds for its request only.
  HttpBodyTarget capped;
  // The reply "reply:" has six bytes, so a cap of two fails the request. The same GET without a
  // target then has to return all six.
  capped.max_bytes = 2;
  Status st = c.Do(req("GET"), &resp, capped);
  EXPECT_TRUE(st.IsNoReply()) << st.message();
  ASSERT_TRUE(c.Do(req("GET"), &resp).ok());
  EXPECT_EQ(resp.body, "reply:");

  std::vector<SeenRequest> s = srv.seen();
  // The capped GET counts as well: the server had answered it before the client gave up, so seven
  // requests plus two make nine.
  ASSERT_EQ(s.size(), 9u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"HEAD /r", ""},  {"GET /r", ""},    {"POST /r", "abc"}, {"POST /r", "xxxxx"}, {"PUT /r", "xxx"},
      {"DELETE /r", ""}, {"POST /r", ""}, {"GET /r", ""},     {"GET /r", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s[i].head.substr(0, s[i].head.find(" HTTP/")), want[i].first) << i;
    EXPECT_EQ(s[i].body, want[i].second) << i;
    EXPECT_FALSE(s[i].HasHeader("Transfer-Encoding")) << i;
  }
  // s[6] is the POST without a body, which still states a length of zero, while s[5], the DELETE,
  // states none.
  EXPECT_EQ(s[6].Header("Content-Length"), "0");
  EXPECT_FALSE(s[5].HasHeader("Content-Length"));
}

TEST(HttpClient, ChunkedStreamedBody) {
  RawServer srv(Answering([](const SeenRequest&) { return Reply(200, ""); }));
  HttpClient c(HttpLimits{});
  for (const char* method : {"PUT", "POST"}) {
    HttpRequest req;
    req.method = method;
    req.url = srv.url("/c");
    // With content_length left unset the size is not known beforehand, so the body is sent in
    // chunks until the reader yields zero bytes.
    PatternReader reader(300000, 7000);
    req.reader = &reader;
    HttpResponse resp;
    ASSERT_TRUE(c.Do(req, &resp).ok()) << method;
  }
  for (const SeenRequest& r : srv.seen()) EXPECT_EQ(r.body.size(), 300000u);
}

TEST(HttpClient, BodyIntoSinkOnlyFor2xxAndCapped) {
  RawServer srv(Answering([](const SeenRequest& r) {
    if (r.head.find("/missing") != std::string::npos) return Reply(404, R"({"ErrMsg":"no"})");
    if (r.head.find("/big") != std::string::npos) return Reply(200, std::string(5000, 'b'));
    return Reply(206, "0123456789");
  }));
  HttpClient c(HttpLimits{});
  HttpRequest req;
  HttpResponse resp;

  StringSink sink;
  req.url = srv.url("/part");
  // The cap equals the length of the reply, ten bytes, and the request succeeds: only a longer
  // body is refused.
  ASSERT_TRUE(c.Do(req, &resp, {&sink, 10}).ok());
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(sink.data, "0123456789");
  EXPECT_EQ(resp.body, "");
  EXPECT_EQ(resp.body_bytes, 10);

  StringSink untouched;
  req.url = srv.url("/missing");
  // The error text is 15 bytes, more than the 10 given for the sink, and yet arrives whole in
  // resp.body. The sink's cap does not apply to a reply that is not a 2xx.
  ASSERT_TRUE(c.Do(req, &resp, {&untouched, 10}).ok());
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(untouched.data, "");
  EXPECT_EQ(resp.body, R"({"ErrMsg":"no"})");

  StringSink capped;
  req.url = srv.url("/big?Signature=secret");
  Status st = c.Do(req, &resp, {&capped, 4096});
  ASSERT_FALSE(st.ok());
  // The message names the URL without its query, so the signature stays out of it. The 5000-byte
  // reply is cut by the cap of 4096, and the sink has not been given more than that.
  EXPECT_EQ(st.message(), "GET \"" + srv.url("/big") + "\": reply body longer than 4096 bytes");
  EXPECT_LE(capped.data.size(), 4096u);

  StringSink full;
  full.fail_after = 100;
  // A limit of -1 sets no cap, so the sink's own failure is what ends the transfer.
  st = c.Do(req, &resp, {&full, -1});
  EXPECT_NE(st.message().find("disk full"), std::string::npos) << st.message();

  // The client still works after aborted transfers.
  req.url = srv.url("/part");
  ASSERT_TRUE(c.Do(req, &resp).ok());
  EXPECT_EQ(resp.body, "0123456789");
}

// A redirect on the same server keeps the request's Host and credentials;
// one to another port gets that target's own Host and no credentials.
TEST(HttpClient, RedirectsCarryTheirTargetsHost) {
  // The target server and its URL come before the server that redirects to it, because that one's
  // reply function holds a reference to the URL and must be stopped first.
  RawServer b(Answering([](const SeenRequest&) { return Reply(200, "moved here"); }));
  const std::string target = b.url("/new");
  RawServer a(Answering([&](const SeenRequest& r) {
    if (r.head.find("/old") != std::string::npos) return Reply(302, "", "Location: /same\r\n");
    return Reply(301, "", "Location: " + target + "\r\n");
  }));
  HttpClient c(HttpLimits{});
  HttpRequest req;
  req.url = a.url("/old");
  req.host = "vault.proxy.example";
  req.headers.Add("Authorization", "Varkel pk:sig");
  HttpResponse resp;
  ASSERT_TRUE(c.Do(req, &resp).ok());
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "moved here");
  // The chain is /old to /same on the first server, then /new on the second. So a.seen() holds two
  // requests and the redirected one is at index 1.
  ASSERT_EQ(a.seen().size(), 2u);
  EXPECT_EQ(a.seen()[1].Header("Host"), "vault.proxy.example");
  EXPECT_EQ(a.seen()[1].Header("Authorization"), "Varkel pk:sig");
  ASSERT_EQ(b.seen().size(), 1u);
  EXPECT_EQ(b.seen()[0].Header("Host"), "127.0.0.1:" + std::to_string(b.port()));
  EXPECT_FALSE(b.seen()[0].HasHeader("Authorization"));

  // A POST redirected by a 302 goes on as a GET without its body.
  HttpRequest post;
  post.method = "POST";
  post.url = a.url("/old");
  post.has_body = true;
  post.body = "e1,e2";
  ASSERT_TRUE(c.Do(post, &resp).ok());
  // The first chain left two entries, so the POST to /old is at index 2 and the request that
  // followed its redirect at index 3.
  EXPECT_EQ(a.seen()[3].head.substr(0, 9), "GET /same");
  EXPECT_EQ(a.seen()[3].body, "");
}

// A captured reply longer than its cap fails, whether its length is
// announced (refused before the body is read) or only counted.
TEST(HttpClient, CapturedRepliesAreBounded) {
  const std::string big(3000, 'j');
  RawServer srv([&](int fd, RawServer& self) {
    std::string buf;
    SeenRequest r;
    while (RawServer::ReadRequest(fd, &buf, &r)) {
      if (r.head.find("/announced") != std::string::npos) {
        // Says 100 MiB, sends a little, then nothing: only the header can end it.
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n[[[");
        while (!self.stopping()) std::this_thread::sleep_for(20ms);
        return;
      }
      // The chunk size bb8 is 3000, the length of big. With no announced length, the client can
      // notice the excess over 1000 only by counting.
      SendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + big + "\r\n0\r\n\r\n");
    }
  });
  HttpClient c(HttpLimits{});
  HttpRequest req;
  HttpResponse resp;
  req.url = srv.url("/counted");
  Status st = c.Do(req, &resp, {nullptr, 1000});
  EXPECT_EQ(st.message(), "GET \"" + srv.url("/counted") + "\": reply body longer than 1000 bytes");
  EXPECT_TRUE(st.IsNoReply());

  req.url = srv.url("/announced");
  const auto t0 = Clock::now();
  // No target is given, so the default cap of 67108864 bytes (64 MiB) applies, and the announced
  // 104857600 is over it. The time check shows that the client did not wait for the rest of the
  // body.
  st = c.Do(req, &resp);
  EXPECT_LT(SecondsSince(t0), 5.0);
  EXPECT_EQ(st.message(), "GET \"" + srv.url("/announced") + "\": reply body longer than 67108864 bytes");
}

TEST(HttpClient, ReaderFailuresAreTransportErrors) {
  RawServer srv(Answering([](const SeenRequest&) { return Reply(200, ""); }));
  HttpClient c(HttpLimits{});
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/r");
  HttpResponse resp;

  PatternReader failing(1000);
  failing.fail = true;
  req.reader = &failing;
  req.content_length = 1000;
  Status st = c.Do(req, &resp);
  EXPECT_NE(st.message().find("reading the request body: read failed"), std::string::npos) << st.message();

  // The reader ends after 500 bytes although 1000 were announced. The server would wait for the
  // missing half, so the client has to fail the request itself.
  PatternReader short_reader(500);
  req.reader = &short_reader;
  st = c.Do(req, &resp);
  EXPECT_NE(st.message().find("request body ended after 500 of 1000 bytes"), std::string::npos)
      << st.message();
}

TEST(HttpClient, RejectsLineBreaksInHeaders) {
  HttpClient c(HttpLimits{});
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  req.headers.Add("X-A", "v\r\nX-Injected: 1");
  HttpResponse resp;
  EXPECT_FALSE(c.Do(req, &resp).ok());
  // Cleared so that the host is the only bad field in the second attempt.
  req.headers.clear();
  req.host = "h\r\nX: y";
  EXPECT_FALSE(c.Do(req, &resp).ok());
}

// A request that can never be made as it stands is its own kind: nothing is
// sent, it reads as no reply in the reports (600) and is never retried.
TEST(HttpClient, RequestsThatCannotBeMadeAreNotRetried) {
  HttpClient c(HttpLimits{});
  HttpResponse resp;
  HttpRequest header;
  header.url = "http://127.0.0.1:1/";
  header.headers.Add("X-A", "v\nX-Injected: 1");
  HttpRequest host;
  host.url = "http://127.0.0.1:1/";
  host.host = "h\r\nX: y";
  HttpRequest method;
  method.url = "http://127.0.0.1:1/";
  method.method = "GET\r\nX: y";
  HttpRequest connect;
  connect.url = "http://127.0.0.1:1/";
  connect.connect_to = "127.0.0.1:2\n";
  // Each request has exactly one field with a line break in it, so every field's check is
  // exercised on its own. A bare "\n" counts as well as "\r\n".
  for (const HttpRequest* req : {&header, &host, &method, &connect}) {
    const Status st = c.Do(*req, &resp);
    EXPECT_TRUE(st.IsUnsendable()) << st.message();
    EXPECT_FALSE(Retryable(st)) << st.message();
    EXPECT_EQ(FailureStatus(st), 600) << st.message();
  }
  // A refused connection is a lost reply, retried as before.
  HttpRequest plain;
  // Same address as above but nothing wrong with the request, so it gets as far as connecting.
  // This relies on nothing listening on port 1.
  plain.url = header.url;
  const Status refused = c.Do(plain, &resp);
  EXPECT_TRUE(refused.IsNoReply()) << refused.message();
  EXPECT_TRUE(Retryable(refused));
}

TEST(HttpTimeouts, NeverAnsweringServerHitsReplyLimitNotBefore) {
  RawServer srv([](int fd, RawServer& self) {
    std::string buf;
    SeenRequest r;
    RawServer::ReadRequest(fd, &buf, &r);
    while (!self.stopping()) std::this_thread::sleep_for(20ms);
  });
  // The three limits are for connecting, for the wait until the reply headers, and for a transfer
  // without progress. The last two are equal here, so the message is what tells which one fired.
  auto c = NewTimeoutClient(5000ms, 1500ms, 1500ms);
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/?list=");
  HttpResponse resp;
  const auto t0 = Clock::now();
  Status st = c->Do(req, &resp);
  const double took = SecondsSince(t0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("no reply headers within 1500ms"), std::string::npos) << st.message();
  EXPECT_GE(took, 1.5);
  EXPECT_LT(took, 4.0);
}

TEST(HttpTimeouts, NoReadLimitWaitsForALateReply) {
  RawServer srv([](int fd, RawServer&) {
    std::string buf;
    SeenRequest r;
    RawServer::ReadRequest(fd, &buf, &r);
    std::this_thread::sleep_for(2500ms);
    SendAll(fd, Reply(200, "late"));
  });
  // The idle limit of 1000ms is shorter than the server's pause of 2500ms, so success also shows
  // that it does not run while the client waits for the reply headers.
  auto c = NewTimeoutClient(5000ms, -1ms, 1000ms);  // the single-upload client
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/f");
  req.has_body = true;
  req.body = "abc";
  HttpResponse resp;
  ASSERT_TRUE(c->Do(req, &resp).ok());
  EXPECT_EQ(resp.body, "late");
}

TEST(HttpTimeouts, SlowButSteadyReplyNeverTimesOut) {
  RawServer srv([](int fd, RawServer&) {
    std::string buf;
    SeenRequest r;
    RawServer::ReadRequest(fd, &buf, &r);
    std::this_thread::sleep_for(700ms);  // under the limit before the headers, too
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(700ms);
      SendAll(fd, "x");
    }
  });
  // Each pause of 700ms is below the limit of 1500ms, but the seven together take about 4.9
  // seconds. A limit on the whole transfer, or one not restarted by each byte, would fail this.
  auto c = NewTimeoutClient(5000ms, 1500ms, 1500ms);
  HttpRequest req;
  req.url = srv.url("/slow");
  HttpResponse resp;
  const auto t0 = Clock::now();
  Status st = c->Do(req, &resp);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(resp.body, "xxxxxx");
  EXPECT_GT(SecondsSince(t0), 4.0);  // far longer than the limit in total
}

TEST(HttpTimeouts, StalledBodyAfterHeaders) {
  RawServer srv([](int fd, RawServer& self) {
    std::string buf;
    SeenRequest r;
    RawServer::ReadRequest(fd, &buf, &r);
    // Three of the ten announced bytes are sent, then the connection stays open, so neither the
    // length nor a close can end the reply.
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    while (!self.stopping()) std::this_thread::sleep_for(20ms);
  });
  HttpClient c(HttpLimits{});
  HttpRequest req;
  req.url = srv.url("/stall");
  req.limits = HttpLimits{0ms, 0ms, 1000ms};  // a per-request override
  HttpResponse resp;
  Status st = c.Do(req, &resp);
  EXPECT_NE(st.message().find("no progress reading the reply for 1s"), std::string::npos) << st.message();
}

TEST(HttpTimeouts, UploadToAServerThatStopsReading) {
  RawServer srv([](int fd, RawServer& self) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    while (!self.stopping()) std::this_thread::sleep_for(20ms);
  });
  auto c = NewTimeoutClient(5000ms, -1ms, 1000ms);
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/big");
  // One GiB is far more than the socket buffers hold, so sending must stall. The reader makes the
  // bytes on demand, so the size costs no memory.
  PatternReader reader(1ll << 30);
  req.reader = &reader;
  req.content_length = 1ll << 30;
  HttpResponse resp;
  const auto t0 = Clock::now();
  Status st = c->Do(req, &resp);
  EXPECT_NE(st.message().find("no progress sending the request body for 1s"), std::string::npos)
      << st.message();
  EXPECT_LT(SecondsSince(t0), 5.0);
}

// A server that takes the request body a few bytes at a time keeps the
// idle limit from firing; the speed floor (its window shortened) fails the
// upload as no reply.
TEST(HttpTimeouts, UploadBelowTheSpeedFloorFails) {
  ::setenv("OSTREL_LOW_SPEED_TIME_MS", "1000", 0);
  // The variable is set without replacing an existing value, and the limits may have been read
  // earlier in the process. In either case the numbers in the expected message could differ, so
  // the test is skipped.
  if (LowSpeedTime() != 1000ms || LowSpeedLimit() != 1024) {
    GTEST_SKIP() << "the floor was read before this test set it";
  }
  RawServer srv([](int fd, RawServer& self) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char buf[16];
    while (!self.stopping()) {
      // At most 16 bytes every 100ms is about 160 bytes per second, well under the floor of 1024.
      // The call does not block, and a result of zero means that the client has hung up.
      if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  // The idle limit is set to five minutes so that it cannot be the one that ends the upload.
  auto c = NewTimeoutClient(5000ms, -1ms, 300000ms);
  HttpRequest req;
  req.method = "PUT";
  req.url = srv.url("/slow-reader");
  PatternReader reader(1ll << 30);
  req.reader = &reader;
  req.content_length = 1ll << 30;
  HttpResponse resp;
  Status st = c->Do(req, &resp);
  EXPECT_TRUE(st.IsNoReply()) << st.message();
  EXPECT_NE(st.message().find("slower than 1024 bytes/s for 1s"), std::string::npos) << st.message();
}

TEST(HttpTimeouts, ClosedPortFailsFast) {
  int port;
  {
    // Opened and destroyed at once, only to learn a port on which nothing listens any more.
    RawServer gone(nullptr);
    port = gone.port();
  }
  // The reply and idle limits are five minutes and the connect limit five seconds, so failing
  // within one second must come from the refusal itself.
  auto c = NewTimeoutClient(5000ms, 300000ms, 300000ms);
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/x?Signature=s";
  HttpResponse resp;
  const auto t0 = Clock::now();
  Status st = c->Do(req, &resp);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(SecondsSince(t0), 1.0);
  // A find result of zero means that the message starts with this text, in which the query is
  // already gone.
  EXPECT_EQ(st.message().find("GET \"http://127.0.0.1:" + std::to_string(port) + "/x\": "), 0u)
      << st.message();
  EXPECT_EQ(st.message().find("Signature"), std::string::npos);
}

TEST(HttpTimeouts, ConnectLimitOnAFullBacklog) {
  // A listener that never accepts, its queue filled: further SYNs are
  // dropped and a connect hangs until the client's connect limit.
  RawServer full(nullptr, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that connect returns at once even for those whose handshake cannot finish
    // because the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(full.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  // Gives the kernel time to complete the handshakes that fill the queue before the client tries.
  std::this_thread::sleep_for(100ms);
  auto c = NewTimeoutClient(1000ms, 300000ms, 300000ms);
  HttpRequest req;
  req.url = full.url("/");
  HttpResponse resp;
  const auto t0 = Clock::now();
  Status st = c->Do(req, &resp);
  const double took = SecondsSince(t0);
  // Closed before the checks, since a failing ASSERT leaves the test at once. They must stay open
  // until Do has returned, to keep the queue full.
  for (int fd : fillers) ::close(fd);
  ASSERT_FALSE(st.ok());
  // The lower bound leaves a little slack under the connect limit of 1000ms. The other two limits
  // are far too long to explain a failure in this range.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
}

TEST(SharedClient, ManyThreadsReuseConnections) {
  RawServer srv(Answering([](const SeenRequest& r) { return Reply(200, r.body); }));
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        HttpRequest req;
        req.method = "PUT";
        req.url = srv.url("/p?partNumber=" + std::to_string(k));
        req.has_body = true;
        // The body is unique to thread and round, for example "3:17", and the server echoes it. A
        // reply handed to the wrong thread would therefore not match.
        req.body = std::to_string(i) + ":" + std::to_string(k);
        HttpResponse resp;
        if (SharedClient().Do(req, &resp).ok() && resp.status == 200 && resp.body == req.body) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, kThreads * kEach);
  // Each thread has one request under way at a time, so eight connections are enough for all 320
  // requests if they are reused.
  EXPECT_LE(srv.accepted(), kThreads);
  EXPECT_EQ(srv.seen().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NewTimeoutClient, ItsConnectionDiesWithIt) {
  RawServer srv(Answering([](const SeenRequest&) { return Reply(200, "ok"); }));
  for (int i = 0; i < 3; ++i) {
    // Each round destroys its client, so the next one cannot take over an open connection, and the
    // server counts three.
    auto c = NewTimeoutClient(5000ms, 300000ms, 300000ms);
    HttpRequest req;
    req.url = srv.url("/");
    HttpResponse resp;
    ASSERT_TRUE(c->Do(req, &resp).ok());
  }
  EXPECT_EQ(srv.accepted(), 3);
}

TEST(RedactedRequestName, DropsTheQuery) {
  // The query and the fragment after it are dropped while the escape "%20" stays as written. A URL
  // without a query is unchanged.
  EXPECT_EQ(RedactedRequestName("GET", "http://h:1/a%20b?Signature=x#f"), "GET \"http://h:1/a%20b\"");
  EXPECT_EQ(RedactedRequestName("PUT", "http://h/"), "PUT \"http://h/\"");
}

}  // namespace
}  // namespace ostrel
