#include "tests/support/network.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {
namespace {

sockaddr_in Loopback(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  inet_pton(AF_INET, address, &socket_address.sin_addr);
  return socket_address;
}

bool WaitReadable(int socket, Duration timeout) {
  pollfd fd{socket, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
}

}  // namespace

std::string EnterPrivateNamespaces() {
  if (geteuid() != 0) return "needs root for private network namespaces";
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1)
    return std::string("unshare: ") + strerror(errno);
  // Mounts made by the test must not reach the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
    return std::string("mount private: ") + strerror(errno);
  int control = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  int result = ioctl(control, SIOCSIFFLAGS, &request);
  int error = errno;
  close(control);
  if (result == -1) return std::string("lo up: ") + strerror(error);
  return "";
}

void ReplaceSystemFile(const std::string& path, const std::string& content) {
  char name[] = "/tmp/suite-etc-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_NE(fd, -1) << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  fchmod(fd, 0644);
  close(fd);
  ASSERT_EQ(mount(name, path.c_str(), nullptr, MS_BIND, nullptr), 0)
      << path << ": " << strerror(errno);
  unlink(name);  // the mount keeps the file alive
}

void NetworkTest::SetUp() {
  std::string why_not = EnterPrivateNamespaces();
  if (why_not.empty()) return;
  const char* ci = getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") {
    FAIL() << "CI runs every test: " << why_not;
  }
  GTEST_SKIP() << why_not;
}

ScopedFd::~ScopedFd() {
  if (fd_ != -1) close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ != -1) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

int ScopedFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

ScopedFd ConnectTcp(uint16_t port, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in address = Loopback(port);
  for (;;) {
    ScopedFd socket_fd(socket(AF_INET, SOCK_STREAM, 0));
    if (connect(socket_fd.get(), reinterpret_cast<sockaddr*>(&address),
                sizeof address) == 0)
      return socket_fd;
    if (std::chrono::steady_clock::now() >= deadline) return ScopedFd();
    std::this_thread::sleep_for(10ms);
  }
}

ScopedFd ListenTcp(uint16_t port) {
  ScopedFd socket_fd(socket(AF_INET, SOCK_STREAM, 0));
  int on = 1;
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = Loopback(port);
  if (bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) == -1 ||
      listen(socket_fd.get(), 16) == -1)
    return ScopedFd();
  return socket_fd;
}

ScopedFd BindUdp(uint16_t port, const char* address_text) {
  ScopedFd socket_fd(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address = Loopback(port, address_text);
  if (bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) == -1)
    return ScopedFd();
  return socket_fd;
}

uint16_t LocalPort(int socket_fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

bool SendBytes(int socket_fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReceiveBytes(int socket_fd, size_t count, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  while (received.size() < count) {
    auto left = std::chrono::duration_cast<Duration>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !WaitReadable(socket_fd, left)) break;
    char chunk[65536];
    ssize_t n = recv(socket_fd, chunk,
                     std::min(sizeof chunk, count - received.size()), 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

bool WaitForEnd(int socket_fd, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Duration>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !WaitReadable(socket_fd, left)) return false;
    char chunk[4096];
    ssize_t n = recv(socket_fd, chunk, sizeof chunk, 0);
    if (n == 0 || (n == -1 && errno == ECONNRESET)) return true;
    if (n == -1) return false;
  }
}

size_t SendUntilStuck(int socket_fd, std::string_view bytes) {
  size_t pushed = 0;
  for (int idle = 0; idle < 300 && pushed < bytes.size();) {
    ssize_t n = send(socket_fd, bytes.data() + pushed, bytes.size() - pushed,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      pushed += static_cast<size_t>(n);
      idle = 0;
    } else {
      std::this_thread::sleep_for(1ms);
      ++idle;
    }
  }
  return pushed;
}

void ResetConnection(ScopedFd& socket_fd) {
  linger abort_on_close{1, 0};
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
             sizeof abort_on_close);
  socket_fd = ScopedFd();
}

bool SendDatagram(int socket_fd, uint16_t port, std::string_view bytes) {
  sockaddr_in address = Loopback(port);
  return sendto(socket_fd, bytes.data(), bytes.size(), 0,
                reinterpret_cast<sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> ReceiveDatagram(int socket_fd, Duration timeout,
                                           uint16_t* sender_port) {
  if (!WaitReadable(socket_fd, timeout)) return std::nullopt;
  std::string datagram(65536, '\0');
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  ssize_t n = recvfrom(socket_fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) return std::nullopt;
  if (sender_port != nullptr) *sender_port = ntohs(sender.sin_port);
  datagram.resize(static_cast<size_t>(n));
  return datagram;
}

std::string AllByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value)
    bytes.push_back(static_cast<char>(value));
  return bytes;
}

std::string ServicesFile(int tcp_echo_port, int udp_echo_port) {
  std::string content = "discard\t\t9/tcp\t\tsink null\n";
  if (tcp_echo_port != 0)
    content += "echo\t\t" + std::to_string(tcp_echo_port) + "/tcp\n";
  if (udp_echo_port != 0)
    content += "echo\t\t" + std::to_string(udp_echo_port) + "/udp\n";
  return content;
}

}  // namespace test
