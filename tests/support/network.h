// The socket chores of a test that plays a program's client or peer, in the
// test's own network namespace (tests/support/isolation.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "tests/support/wait_until.h"

namespace test {

// The port every test serves on: each test has a network of its own, so one
// is enough. Tests of the default port use 7, the services database's.
inline constexpr uint16_t PORT = 7007;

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

// `address`:`port` as a socket address.
sockaddr_in SocketAddress(uint16_t port, const char* address = "127.0.0.1");

// A TCP connection to 127.0.0.1:`port`, retried while the server is not yet
// listening; an invalid descriptor when none was made within `timeout`.
ScopedFd ConnectTcp(uint16_t port = PORT, Duration timeout = 5s);
// A TCP listening socket on 127.0.0.1:`port`.
ScopedFd ListenTcp(uint16_t port = PORT);
// A UDP socket bound to `address`:`port` (0: any port).
ScopedFd BindUdp(uint16_t port = 0, const char* address = "127.0.0.1");
uint16_t LocalPort(int socket);

bool SendBytes(int socket, std::string_view bytes);
// Reads until `count` bytes, the end of the stream, or `timeout`.
std::string ReceiveBytes(int socket, size_t count, Duration timeout = 5s);
// The bytes that came before the peer ended the stream (in order, or with a
// reset), or nothing when it had not ended within `timeout`.
std::optional<std::string> ReadToEnd(int socket, Duration timeout = 5s);
// True when the peer ends the stream (after any bytes) within `timeout`.
inline bool WaitForEnd(int socket, Duration timeout = 5s) {
  return ReadToEnd(socket, timeout).has_value();
}
// True once everything sent on the TCP `socket`, a FIN after shutdown()
// included, has been acknowledged: it then waits in the peer's receive queue,
// even while the peer process is stopped.
bool WaitUntilDelivered(int socket, Duration timeout = 5s);
// Sends as much of `bytes` as the socket buffers on both sides take without
// the peer reading: stops once nothing more went in for 300 ms. Returns how
// many bytes went.
size_t SendUntilStuck(int socket, std::string_view bytes);
// Sends `payload` on a connected stream socket while reading what comes back,
// so that neither side's buffers fill; gives back what came back, at most
// payload.size() bytes, within `timeout`. `longest_wait` (if given) receives
// the longest time that bytes were outstanding with nothing coming back. The
// first `already_sent` bytes of the payload went out before the call.
std::string Exchange(int socket, std::string_view payload, Duration timeout,
                     std::chrono::microseconds* longest_wait = nullptr,
                     size_t already_sent = 0);
// Aborts the connection with a reset instead of an orderly close.
void ResetConnection(ScopedFd& socket);
// `count` connection attempts to 127.0.0.1:`port` started at once, none
// waited for: far more than a listen queue holds. `after_each` (if given)
// runs after each attempt with its number.
std::vector<ScopedFd> FloodConnections(
    uint16_t port, int count,
    const std::function<void(int)>& after_each = nullptr);

// Sends one datagram to `address`:`port`.
bool SendDatagram(int socket, uint16_t port, std::string_view bytes,
                  const char* address = "127.0.0.1");
// One datagram, or nothing within `timeout`; the sender's port and address
// (dotted decimal) if asked.
std::optional<std::string> ReceiveDatagram(
    int socket, Duration timeout = 5s, uint16_t* sender_port = nullptr,
    std::string* sender_address = nullptr);
// How many datagrams the kernel dropped for want of room in the receive
// buffer of `socket` (UDP or raw), as /proc/net lists it; -1 if not listed.
long DroppedDatagrams(int socket);
// True once a socket of this network namespace is bound to UDP `port`
// (/proc/net/udp lists it): for a server whose output is in a file, where
// its start-up lines wait in the buffer.
bool WaitForUdpPort(uint16_t port = PORT, Duration timeout = 10s);

// Routes the single address `destination` through lo, as a host with a real
// network has a route for it. Returns "" or why it could not.
std::string AddHostRouteOnLoopback(const char* destination);

// Creates the veth pair `name` and `peer`, both up, and gives `name` each of
// `addresses` in turn ("10.77.0.1/24") with its subnet's broadcast address:
// the first in a subnet is the interface's primary address, later ones are
// secondaries. Returns "" or why it could not.
std::string AddVethPair(const char* name, const char* peer,
                        const std::vector<std::string>& addresses);

// Adds a route of `type` (RTN_UNREACHABLE, RTN_PROHIBIT, RTN_BLACKHOLE: the
// kinds that lead nowhere) for `destination` ("203.0.113.0/24"). Returns ""
// or why it could not.
std::string AddRouteToNowhere(const char* destination, unsigned char type);

// Sends the IPv4 `datagram` (its own header, total length and checksum left
// to this call) as an Ethernet frame out of `interface`, addressed to
// `receiver`, the other end of its veth pair. Unlike a datagram sent by way
// of loopback, which keeps the route it left by, it arrives at `receiver`
// as from a network: routed on input, reverse-path filter included. Returns
// "" or why it could not.
std::string SendFrameTo(const char* receiver, const char* interface,
                        std::string datagram);

// Writes `value` to the setting /proc/sys/net/`setting` of this network
// namespace ("ipv4/conf/all/rp_filter"). Returns "" or why it could not.
std::string SetNetworkSetting(const std::string& setting, const char* value);

}  // namespace test
