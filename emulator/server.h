// The emulator's wiring: the shared service state and the two listeners,
// with the handlers of the management API (and control endpoint) on one and
// the data proxy on the other.
//
// Thread safety: Start and Stop from one thread; state() from any.
#pragma once

#include "base/status.h"
#include "emulator/emulator.h"
#include "emulator/http_server.h"
#include "emulator/service_state.h"

namespace ostrel::emu {

class Server {
 public:
  explicit Server(Options options);
  ~Server();

  // Opens the storage, binds both listeners and serves. Once only.
  Status Start();
  void Stop();

  ServiceState& state() { return state_; }
  int api_port() const { return api_.port(); }
  int proxy_port() const { return proxy_.port(); }

 private:
  ServiceState state_;
  HttpServer api_;
  HttpServer proxy_;
  bool started_ = false;
};

}  // namespace ostrel::emu
