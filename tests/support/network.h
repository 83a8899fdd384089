// A private network for each test, and the socket chores of a test client.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace test {

// Moves the calling test process into new network and mount namespaces with
// the loopback interface up, so the test owns every port (7 included), its ICMP
// traffic and what it mounts over /etc files. Returns why it could not, or "".
std::string EnterPrivateNamespaces();

// Bind-mounts a file holding `content` over `path` for the rest of the test.
void ReplaceSystemFile(const std::string& path, const std::string& content);

// Base fixture of every end-to-end test: private namespaces, or a skip with the
// reason when they cannot be had. Under CI (CI=true) a skip is a failure.
class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// Closes the descriptor when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  int get() const { return fd_; }
  int Release();

 private:
  int fd_;
};

// A TCP connection to 127.0.0.1:`port`, retried while the server is not yet
// listening; an invalid descriptor when none was made within `timeout`.
ScopedFd ConnectTcp(uint16_t port, Duration timeout = 5s);
// A TCP listening socket on 127.0.0.1:`port`.
ScopedFd ListenTcp(uint16_t port);
// A UDP socket bound to `address`:`port` (0: any port).
ScopedFd BindUdp(uint16_t port = 0, const char* address = "127.0.0.1");
uint16_t LocalPort(int socket);

bool SendBytes(int socket, std::string_view bytes);
// Reads until `count` bytes, the end of the stream, or `timeout`.
std::string ReceiveBytes(int socket, size_t count, Duration timeout = 5s);
// True when the peer ends the stream (after any bytes) within `timeout`.
bool WaitForEnd(int socket, Duration timeout = 5s);
// Sends as much of `bytes` as the socket buffers on both sides take without
// the peer reading: stops once nothing more went in for 300 ms. Returns how
// many bytes went.
size_t SendUntilStuck(int socket, std::string_view bytes);
// Aborts the connection with a reset instead of an orderly close.
void ResetConnection(ScopedFd& socket);

// Sends one datagram to 127.0.0.1:`port`.
bool SendDatagram(int socket, uint16_t port, std::string_view bytes);
// One datagram, or nothing within `timeout`; the sender's port if asked.
std::optional<std::string> ReceiveDatagram(int socket, Duration timeout = 5s,
                                           uint16_t* sender_port = nullptr);

// Every byte value 0..255 once, in order.
std::string AllByteValues();

// A services database whose only "echo" entries are those given (port 0:
// none for that protocol).
std::string ServicesFile(int tcp_echo_port, int udp_echo_port);

}  // namespace test
