#include "emulator/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <vector>

namespace ostrel::emu {
namespace {

constexpr int kListenBacklog = 1024;
constexpr size_t kKeepAliveMaxCount = 1000000;
constexpr size_t kMaxWorkers = 4096;

// A task queue that starts a worker whenever no idle one can take a job, so
// a connection never waits behind kept-alive ones. Workers live until
// shutdown.
class ElasticPool : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(fn));
    if (!shutdown_ && jobs_.size() > idle_ && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    // No worker is added once shutdown_ is set, so the list is stable here.
    for (auto& t : workers_) t.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        cv_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shut down with nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

bool SockAddrText(const sockaddr_storage& ss, std::string* addr, int* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    *port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    *port = ntohs(in6->sin6_port);
  } else {
    return false;
  }
  *addr = buf;
  return true;
}

// Calls fn(fd, peer address, peer port) for every connected TCP socket of
// this process whose local port is `local_port`: the listener's accepted
// connections. The library does not hand a connection's socket to handlers,
// so the process's descriptor table is where to find it. Descriptors may be
// closed and reused by other threads during the walk; that is harmless, as
// a socket is only acted on when its addresses match, and a live
// connection's pair of addresses belongs to it alone. (ThreadSanitizer
// reports the walk's fstat beside other threads' close.)
void ForEachAcceptedSocket(int local_port,
                           const std::function<void(int, const std::string&, int)>& fn) {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && end != e->d_name && fd != ::dirfd(d)) fds.push_back(static_cast<int>(fd));
  }
  ::closedir(d);
  for (int fd : fds) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    std::string laddr, paddr;
    int lport = 0, pport = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        !SockAddrText(local, &laddr, &lport) || lport != local_port) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        !SockAddrText(peer, &paddr, &pport)) {
      continue;  // the listening socket itself
    }
    fn(fd, paddr, pport);
  }
}

}  // namespace

class HttpServer::PlainServer : public httplib::Server {
 public:
  int listen_fd() const { return svr_sock_; }
};

class HttpServer::TlsServer : public httplib::SSLServer {
 public:
  explicit TlsServer(const TlsFiles& tls) : httplib::SSLServer(tls.cert.c_str(), tls.key.c_str()) {}
  int listen_fd() const { return svr_sock_; }
};

HttpServer::HttpServer(int io_timeout_sec, int keep_alive_sec, const TlsFiles& tls) : tls_(tls) {
  if (tls_.enabled()) {
    auto* s = new TlsServer(tls_);
    server_.reset(s);
    listen_fd_ = [s] { return s->listen_fd(); };
  } else {
    auto* s = new PlainServer;
    server_.reset(s);
    listen_fd_ = [s] { return s->listen_fd(); };
  }
  server_->new_task_queue = [] { return new ElasticPool; };
  server_->set_keep_alive_max_count(kKeepAliveMaxCount);
  server_->set_keep_alive_timeout(keep_alive_sec);
  server_->set_read_timeout(io_timeout_sec, 0);
  server_->set_write_timeout(io_timeout_sec, 0);
  server_->set_tcp_nodelay(true);
}

HttpServer::~HttpServer() { Stop(); }

httplib::Server& HttpServer::http() { return *server_; }

Status HttpServer::Bind(const std::string& host, int port) {
  if (!server_->is_valid()) {
    return Status::Error("cannot load the TLS certificate " + tls_.cert + " with the key " +
                         tls_.key + " (unreadable, not PEM, or not a matching pair)");
  }
  bool ok = false;
  if (port == 0) {
    int p = server_->bind_to_any_port(host);
    ok = p > 0;
    port_ = p;
  } else {
    ok = server_->bind_to_port(host, port);
    port_ = port;
  }
  if (!ok) {
    return Status::Error("cannot listen on " + host + ":" + std::to_string(port) +
                         " (port in use or address not available)");
  }
  ::listen(listen_fd_(), kListenBacklog);
  return Status::OK();
}

void HttpServer::Start() {
  started_ = true;
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    done_cv_.notify_all();
  });
}

void HttpServer::Stop() {
  if (!started_) return;
  started_ = false;
  // The library's stop() does nothing until its loop has begun, and
  // connections accepted just before the stop may reach a worker after a
  // cut: repeat both until the serving thread has joined every worker.
  std::unique_lock<std::mutex> lock(mu_);
  while (!done_) {
    lock.unlock();
    server_->stop();
    CutAllConnections();
    lock.lock();
    done_cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; });
  }
  lock.unlock();
  thread_.join();
}

void HttpServer::CutAllConnections() const {
  ForEachAcceptedSocket(port_, [](int fd, const std::string&, int) { ::shutdown(fd, SHUT_RDWR); });
}

void HttpServer::CutConnection(const httplib::Request& req) {
  ForEachAcceptedSocket(req.local_port, [&](int fd, const std::string& addr, int port) {
    if (port == req.remote_port && addr == req.remote_addr) ::shutdown(fd, SHUT_RDWR);
  });
}

}  // namespace ostrel::emu
