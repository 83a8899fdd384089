// A misbehaving peer for the clients' fault tests: a server on loopback, run
// by a thread of the test, that does to its one client whatever the test says.
// Header only.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "tests/support/network.h"

namespace test {

class FakeTcpServer {
 public:
  // Listens on 127.0.0.1:`port` now; `serve` runs on the first connection,
  // which is closed when it returns. The wait for that connection ends when
  // the server is destroyed.
  FakeTcpServer(uint16_t port, std::function<void(int)> serve)
      : listener_(ListenTcp(port)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      for (int round = 0; round < 1000 && !stop_; ++round) {
        pollfd fd{listener_.get(), POLLIN, 0};
        if (poll(&fd, 1, 20) != 1) continue;
        ScopedFd client(accept(listener_.get(), nullptr, nullptr));
        if (client.get() != -1) serve(client.get());
        return;
      }
    });
  }
  ~FakeTcpServer() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listener_.get() != -1; }

 private:
  ScopedFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
