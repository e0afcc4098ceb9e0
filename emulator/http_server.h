// One HTTP listener of the emulator: a cpp-httplib server made fit for a
// transfer tool's load, which may hold (threads x files) connections open at
// once and keeps them alive between requests.
//
//   - Workers: a thread per busy connection, idle ones reused (the library's
//     own pool is fixed at a few threads, and every kept-alive connection
//     holds one, so a fixed pool would make connections wait in line).
//   - The listen backlog is raised (the library's is 5) so a burst of
//     connects is not dropped into SYN retries.
//   - Keep-alive: many requests per connection, TCP_NODELAY so small replies
//     leave at once.
//   - Stop() ends promptly: it stops accepting and cuts every open
//     connection, so no worker waits out a read or keep-alive time limit.
//   - TLS: given a certificate (chain) and its key, PEM files, the listener
//     speaks only TLS.
//
// Thread safety: Handle*() registration before Start(); CutConnection from
// the handler that serves the request; Stop() from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"

namespace ostrel::emu {

// A listener's certificate: PEM files of the certificate chain (the
// server's own first) and of its private key. Both empty: plain HTTP.
struct TlsFiles {
  std::string cert;
  std::string key;
  bool enabled() const { return !cert.empty(); }
};

class HttpServer {
 public:
  HttpServer(int io_timeout_sec, int keep_alive_sec, const TlsFiles& tls = {});
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The library's server, for registering handlers.
  httplib::Server& http();

  // Binds `host`:`port` (0: a free port) and listens. Fails, naming the
  // files, when the TLS certificate or key could not be loaded.
  Status Bind(const std::string& host, int port);
  int port() const { return port_; }
  // Serves on a thread of its own.
  void Start();
  void Stop();

  // Closes the connection `req` came on, from its handler: the peer sees the
  // connection end without (the rest of) a reply.
  static void CutConnection(const httplib::Request& req);

 private:
  class PlainServer;
  class TlsServer;
  // Shuts down every accepted connection of this listener.
  void CutAllConnections() const;

  const TlsFiles tls_;
  std::unique_ptr<httplib::Server> server_;
  // The listening socket of server_ (the library keeps it to subclasses).
  std::function<int()> listen_fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool started_ = false;
};

}  // namespace ostrel::emu
