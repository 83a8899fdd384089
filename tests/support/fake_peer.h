// The one fake peer of the tests: a TCP server on loopback, run by a thread of
// the test, that does to its one client whatever the test says, for the
// clients' tests (a server that records, answers oddly, resets or vanishes).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "tests/support/network.h"

namespace test {

class FakeTcpServer {
 public:
  // Listens on 127.0.0.1:`port` now; `serve` runs on the first connection,
  // which is closed when it returns. The wait for that connection ends after
  // 10 s, or when the server is destroyed.
  explicit FakeTcpServer(std::function<void(int client)> serve,
                         uint16_t port = PORT)
      : listener_(ListenTcp(port)) {
    thread_ = std::thread([this, serve = std::move(serve)] {
      PollUntil(
          [this] {
            pollfd fd{listener_.get(), POLLIN, 0};
            return stop_ || poll(&fd, 1, 20) == 1;
          },
          10s);
      if (!stop_) {
        ScopedFd client(accept(listener_.get(), nullptr, nullptr));
        if (client.get() != -1) serve(client.get());
      }
      done_ = true;
    });
  }
  ~FakeTcpServer() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listener_.get() != -1; }
  // True once `serve` has returned: what it recorded may be read from then.
  bool Done(Duration timeout = 10s) {
    return PollUntil([this] { return done_.load(); }, timeout);
  }

 private:
  ScopedFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

using Reply = std::function<std::string(const std::string& block)>;
inline std::string Echo(const std::string& block) { return block; }

// A `serve` for FakeTcpServer: every block that one read brings is recorded
// in `blocks` and answered with `reply(block)`, until the client ends the
// connection or sends nothing for 10 s; with no `reply`, the connection is
// closed after the first block.
inline std::function<void(int)> RecordAndReply(std::vector<std::string>* blocks,
                                               Reply reply = Echo) {
  return [blocks, reply](int client) {
    for (int round = 0; round < 10000; ++round) {
      pollfd fd{client, POLLIN, 0};
      if (poll(&fd, 1, 10000) != 1) return;
      char chunk[65536];
      ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      blocks->emplace_back(chunk, static_cast<size_t>(n));
      if (!reply || !SendBytes(client, reply(blocks->back()))) return;
    }
  };
}

}  // namespace test
