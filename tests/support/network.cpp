#include "tests/support/network.h"

#include "tests/support/icmp_packets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/veth.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test {
namespace {

// A closed or reset connection counts as readable too, since poll() reports POLLHUP and POLLERR
// unasked; the recv() that follows tells which.
bool WaitReadable(int socket, Duration timeout) {
  pollfd fd{socket, POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(timeout.count())) == 1;
}

// One rtnetlink request: its header, a fixed part, then attributes, which
// may nest.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags) {
    nlmsghdr header{};
    header.nlmsg_type = type;
    header.nlmsg_flags =
        static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    Append(&header, sizeof header);
  }
  void Append(const void* data, size_t size) {
    bytes_.append(static_cast<const char*>(data), size);
    bytes_.resize(NLMSG_ALIGN(bytes_.size()), '\0');
  }
  void Attribute(uint16_t type, const void* data, size_t size) {
    rtattr attribute{static_cast<unsigned short>(RTA_LENGTH(size)), type};
    Append(&attribute, sizeof attribute);
    Append(data, size);
  }
  // Starts an attribute that holds others; End(at) closes it.
  size_t Begin(uint16_t type) {
    size_t at = bytes_.size();
    rtattr attribute{0, type};
    Append(&attribute, sizeof attribute);
    return at;
  }
  void End(size_t at) {
    auto length = static_cast<unsigned short>(bytes_.size() - at);
    memcpy(&bytes_[at], &length, sizeof length);
  }
  // "" once the kernel has acknowledged the request, else why not.
  std::string Send() {
    auto length = static_cast<uint32_t>(bytes_.size());
    memcpy(&bytes_[0], &length, sizeof length);
    ScopedFd control(
        socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(control.get(), bytes_.data(), bytes_.size(), 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == -1)
      return std::string("netlink: ") + strerror(errno);
    alignas(nlmsghdr) char answer[4096];
    ssize_t n = recv(control.get(), answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) ||
        header->nlmsg_type != NLMSG_ERROR)
      return "netlink: no acknowledgement";
    int error = static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    return error == 0 ? "" : std::string("netlink: ") + strerror(-error);
  }

 private:
  std::string bytes_;
};

// Turns negative past the deadline. Callers check for that before they poll, because poll() takes
// a negative timeout as no limit.
Duration Left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<Duration>(deadline -
                                              std::chrono::steady_clock::now());
}

// The length of "a.b.c.d/length", 0 to 31, with the address in *address;
// -1 for any other text.
int ParsePrefix(const std::string& text, in_addr* address) {
  size_t slash = text.find('/');
  if (slash == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, slash).c_str(), address) != 1)
    return -1;
  int prefix = atoi(text.c_str() + slash + 1);
  return prefix >= 0 && prefix <= 31 ? prefix : -1;
}

}  // namespace

ScopedFd::~ScopedFd() {
  if (fd_ != -1) close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  // Without this test a self-move would close descriptor 5, take 5 back from Release() and go on
  // holding a closed number.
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

sockaddr_in SocketAddress(uint16_t port, const char* address) {
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(port);
  inet_pton(AF_INET, address, &socket_address.sin_addr);
  return socket_address;
}

// Each try takes a new socket, as one whose connect() failed cannot be relied on for another;
// ScopedFd closes the failed one.
ScopedFd ConnectTcp(uint16_t port, Duration timeout) {
  const sockaddr_in address = SocketAddress(port);
  ScopedFd connected;
  PollUntil(
      [&] {
        ScopedFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(socket_fd.get(),
                    reinterpret_cast<const sockaddr*>(&address),
                    sizeof address) != 0)
          return false;
        connected = std::move(socket_fd);
        return true;
      },
      timeout);
  return connected;
}

ScopedFd ListenTcp(uint16_t port) {
  ScopedFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1;
  // Must come before bind(): it lets the port be taken while old connections on it are in
  // TIME_WAIT.
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = SocketAddress(port);
  if (bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) == -1 ||
      listen(socket_fd.get(), 16) == -1)
    return ScopedFd();
  return socket_fd;
}

ScopedFd BindUdp(uint16_t port, const char* address_text) {
  ScopedFd socket_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = SocketAddress(port, address_text);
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

// send() may take only part of the bytes, so the loop goes on with the rest. False can mean that
// some went out.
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
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  std::string received;
  while (received.size() < count) {
    Duration left = Left(deadline);
    if (left <= 0ms || !WaitReadable(socket_fd, left)) break;
    char chunk[65536];
    // Asks for no more than is missing, so later bytes stay in the socket: with count 5 and 3
    // received, at most 2 are taken.
    ssize_t n = recv(socket_fd, chunk,
                     std::min(sizeof chunk, count - received.size()), 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  return received;
}

std::optional<std::string> ReadToEnd(int socket_fd, Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  std::string received;
  for (;;) {
    Duration left = Left(deadline);
    if (left <= 0ms || !WaitReadable(socket_fd, left)) return std::nullopt;
    char chunk[65536];
    ssize_t n = recv(socket_fd, chunk, sizeof chunk, 0);
    // A reset ends the stream like an orderly close and keeps the bytes so far; a timeout or other
    // error discards them.
    if (n == 0 || (n == -1 && errno == ECONNRESET)) return received;
    if (n == -1) return std::nullopt;
    received.append(chunk, static_cast<size_t>(n));
  }
}

bool WaitUntilDelivered(int socket_fd, Duration timeout) {
  return PollUntil(
      [socket_fd] {
        int unacknowledged = -1;
        // SIOCOUTQ gives the bytes still in the send queue, those sent but not yet acknowledged
        // among them.
        return ioctl(socket_fd, SIOCOUTQ, &unacknowledged) == 0 &&
               unacknowledged == 0;
      },
      timeout);
}

size_t SendUntilStuck(int socket_fd, std::string_view bytes) {
  size_t pushed = 0;
  auto idle_since = std::chrono::steady_clock::now();
  // Bounded by the buffers: once they are full, nothing goes in for 300 ms.
  PollUntil(
      [&] {
        for (;;) {
          ssize_t n = send(socket_fd, bytes.data() + pushed,
                           bytes.size() - pushed, MSG_NOSIGNAL | MSG_DONTWAIT);
          // A full buffer and a broken connection both end this round; the 300 ms of quiet below
          // then ends the call either way.
          if (n <= 0) break;
          pushed += static_cast<size_t>(n);
          idle_since = std::chrono::steady_clock::now();
        }
        return pushed == bytes.size() ||
               std::chrono::steady_clock::now() - idle_since >= 300ms;
      },
      60s);
  return pushed;
}

std::string Exchange(int socket_fd, std::string_view payload, Duration timeout,
                     std::chrono::microseconds* longest_wait,
                     size_t already_sent) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + Scaled(timeout);
  std::string received;
  size_t sent = already_sent;
  auto last_progress = Clock::now();
  std::chrono::microseconds longest{0};
  while (received.size() < payload.size()) {
    Duration left = Left(deadline);
    if (left <= 0ms) break;
    pollfd fd{socket_fd, POLLIN, 0};
    // Asked for only while bytes remain: otherwise a writable socket would make poll() return at
    // once and the loop would spin.
    if (sent < payload.size()) fd.events |= POLLOUT;
    // The 100 ms cap brings the loop round during a silence, so the wait below is updated as it
    // grows. An interrupted poll() leaves revents at 0 and costs one turn.
    if (poll(&fd, 1,
             static_cast<int>(std::min<Duration>(left, 100ms).count())) == -1 &&
        errno != EINTR)
      break;
    if (fd.revents & POLLOUT) {
      ssize_t n = send(socket_fd, payload.data() + sent,
                       std::min<size_t>(payload.size() - sent, 65536),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = recv(socket_fd, chunk,
                       std::min(sizeof chunk, payload.size() - received.size()),
                       MSG_DONTWAIT);
      if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        received.append(chunk, static_cast<size_t>(n));
        last_progress = Clock::now();
      }
    }
    // The wait counts only while bytes are owed: with 3000 sent and 1000 back the clock runs from
    // the last arrival, with 3000 back it starts afresh.
    if (received.size() < sent)
      longest = std::max(longest,
                         std::chrono::duration_cast<std::chrono::microseconds>(
                             Clock::now() - last_progress));
    else
      last_progress = Clock::now();
  }
  if (longest_wait != nullptr) *longest_wait = longest;
  return received;
}

void ResetConnection(ScopedFd& socket_fd) {
  // Linger on with zero seconds makes close() drop unsent data and send a reset; the assignment
  // below does the closing.
  linger abort_on_close{1, 0};
  setsockopt(socket_fd.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
             sizeof abort_on_close);
  socket_fd = ScopedFd();
}

std::vector<ScopedFd> FloodConnections(
    uint16_t port, int count, const std::function<void(int)>& after_each) {
  const sockaddr_in address = SocketAddress(port);
  std::vector<ScopedFd> flood;
  for (int i = 0; i < count; ++i) {
    // Non-blocking, so connect() returns while the handshake is under way. The returned holders
    // keep the attempts open.
    flood.emplace_back(
        socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (flood.back().get() == -1) break;  // the test sees the short count
    connect(flood.back().get(), reinterpret_cast<const sockaddr*>(&address),
            sizeof address);
    if (after_each) after_each(i);
  }
  return flood;
}

bool SendDatagram(int socket_fd, uint16_t port, std::string_view bytes,
                  const char* address_text) {
  sockaddr_in address = SocketAddress(port, address_text);
  return sendto(socket_fd, bytes.data(), bytes.size(), 0,
                reinterpret_cast<sockaddr*>(&address),
                sizeof address) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> ReceiveDatagram(int socket_fd, Duration timeout,
                                           uint16_t* sender_port,
                                           std::string* sender_address) {
  if (!WaitReadable(socket_fd, Scaled(timeout))) return std::nullopt;
  std::string datagram(65536, '\0');
  sockaddr_in sender{};
  socklen_t length = sizeof sender;
  ssize_t n = recvfrom(socket_fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<sockaddr*>(&sender), &length);
  if (n < 0) return std::nullopt;
  if (sender_port != nullptr) *sender_port = ntohs(sender.sin_port);
  if (sender_address != nullptr) *sender_address = inet_ntoa(sender.sin_addr);
  datagram.resize(static_cast<size_t>(n));
  return datagram;
}

long DroppedDatagrams(int socket_fd) {
  struct stat socket_file {};
  int type = 0;
  socklen_t length = sizeof type;
  // The inode that fstat() reports for a socket is the number the table lists; the type picks the
  // table.
  if (fstat(socket_fd, &socket_file) == -1 ||
      getsockopt(socket_fd, SOL_SOCKET, SO_TYPE, &type, &length) == -1)
    return -1;
  std::ifstream table(type == SOCK_RAW ? "/proc/net/raw" : "/proc/net/udp");
  // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer
  // drops": the socket's line by its inode, and its last field.
  for (std::string line; std::getline(table, line);) {
    unsigned long inode = 0;
    // Skips nine fields and reads the tenth as a number. The heading line has a word there, so it
    // is passed over.
    if (sscanf(line.c_str(), " %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu",
               &inode) != 1 ||
        inode != socket_file.st_ino)
      continue;
    // Blanks may pad the line, so the field is found from its end: for "0 12  " atol() starts at
    // the 1 and gives 12.
    size_t last = line.find_last_not_of(' ');
    size_t start = line.find_last_of(' ', last);
    return atol(line.c_str() + start + 1);
  }
  return -1;
}

bool WaitForUdpPort(uint16_t port, Duration timeout) {
  return PollUntil(
      [port] {
        std::ifstream table("/proc/net/udp");
        // "   0: 00000000:1BBC 00000000:0000 07 ...": slot, local
        // address:port.
        for (std::string line; std::getline(table, line);) {
          unsigned local_port = 0;
          // The port is hexadecimal: 1BBC reads as 7100. The address is skipped, so a socket bound
          // to any local IPv4 address counts.
          if (sscanf(line.c_str(), " %*d: %*x:%x", &local_port) == 1 &&
              local_port == port)
            return true;
        }
        return false;
      },
      timeout);
}

std::string AddHostRouteOnLoopback(const char* destination) {
  rtentry route{};
  auto* address = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, destination, &address->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  // All 32 bits set, so the route covers this one address and no neighbours.
  mask->sin_addr.s_addr = INADDR_BROADCAST;
  route.rt_flags = RTF_UP | RTF_HOST;
  char device[] = "lo";
  route.rt_dev = device;
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int result = ioctl(control, SIOCADDRT, &route);
  // Saved before close(), which may change errno.
  int error = errno;
  close(control);
  return result == -1 ? std::string("SIOCADDRT: ") + strerror(error) : "";
}

std::string AddVethPair(const char* name, const char* peer,
                        const std::vector<std::string>& addresses) {
  ifinfomsg up{};
  up.ifi_family = AF_UNSPEC;
  up.ifi_flags = IFF_UP;
  up.ifi_change = IFF_UP;
  NetlinkRequest link(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
  link.Append(&up, sizeof up);
  link.Attribute(IFLA_IFNAME, name, strlen(name) + 1);
  size_t info = link.Begin(IFLA_LINKINFO);
  link.Attribute(IFLA_INFO_KIND, "veth", strlen("veth"));
  size_t data = link.Begin(IFLA_INFO_DATA);
  // The peer comes up only once the pair exists: alone it cannot open.
  size_t peer_info = link.Begin(VETH_INFO_PEER);
  ifinfomsg down{};
  link.Append(&down, sizeof down);
  link.Attribute(IFLA_IFNAME, peer, strlen(peer) + 1);
  link.End(peer_info);
  link.End(data);
  link.End(info);
  if (std::string error = link.Send(); !error.empty()) return error;
  up.ifi_index = static_cast<int>(if_nametoindex(peer));
  NetlinkRequest peer_up(RTM_NEWLINK, 0);
  peer_up.Append(&up, sizeof up);
  if (std::string error = peer_up.Send(); !error.empty()) return error;
  for (const std::string& address_text : addresses) {
    in_addr local{};
    int prefix = ParsePrefix(address_text, &local);
    if (prefix == -1) return "not an address/prefix: " + address_text;
    in_addr broadcast{htonl(ntohl(local.s_addr) | (0xffffffffu >> prefix))};
    ifaddrmsg header{};
    header.ifa_family = AF_INET;
    header.ifa_prefixlen = static_cast<unsigned char>(prefix);
    header.ifa_index = if_nametoindex(name);
    NetlinkRequest request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    request.Append(&header, sizeof header);
    request.Attribute(IFA_LOCAL, &local, sizeof local);
    request.Attribute(IFA_ADDRESS, &local, sizeof local);
    request.Attribute(IFA_BROADCAST, &broadcast, sizeof broadcast);
    if (std::string error = request.Send(); !error.empty()) return error;
  }
  return "";
}

std::string AddRouteToNowhere(const char* destination, unsigned char type) {
  in_addr network{};
  int prefix = ParsePrefix(destination, &network);
  if (prefix == -1) return std::string("not an address/prefix: ") + destination;
  rtmsg header{};
  header.rtm_family = AF_INET;
  header.rtm_dst_len = static_cast<unsigned char>(prefix);
  header.rtm_table = RT_TABLE_MAIN;
  header.rtm_protocol = RTPROT_STATIC;
  header.rtm_scope = RT_SCOPE_UNIVERSE;
  header.rtm_type = type;
  NetlinkRequest request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
  request.Append(&header, sizeof header);
  request.Attribute(RTA_DST, &network, sizeof network);
  return request.Send();
}

std::string SendFrameTo(const char* receiver, const char* interface,
                        std::string datagram) {
  if (datagram.size() < 20) return "shorter than an IPv4 header";
  // A raw socket fills these in; a frame goes out as it is (RFC 791).
  datagram[2] = static_cast<char>(datagram.size() >> 8);
  datagram[3] = static_cast<char>(datagram.size() & 0xff);
  datagram[10] = datagram[11] = 0;
  const size_t header_length =
      (static_cast<unsigned char>(datagram[0]) & 0x0f) * 4u;
  uint16_t checksum = InternetChecksum(
      std::string_view(datagram).substr(0, header_length));
  datagram[10] = static_cast<char>(checksum >> 8);
  datagram[11] = static_cast<char>(checksum & 0xff);
  ScopedFd packet(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
  if (packet.get() == -1) return std::string("packet socket: ") + strerror(errno);
  ifreq hardware{};
  strncpy(hardware.ifr_name, receiver, IFNAMSIZ - 1);
  if (ioctl(packet.get(), SIOCGIFHWADDR, &hardware) == -1)
    return std::string("SIOCGIFHWADDR: ") + strerror(errno);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_IP);
  link.sll_ifindex = static_cast<int>(if_nametoindex(interface));
  link.sll_halen = ETH_ALEN;
  memcpy(link.sll_addr, hardware.ifr_hwaddr.sa_data, ETH_ALEN);
  ssize_t sent = sendto(packet.get(), datagram.data(), datagram.size(), 0,
                        reinterpret_cast<sockaddr*>(&link), sizeof link);
  return sent == static_cast<ssize_t>(datagram.size())
             ? ""
             : std::string("sendto: ") + strerror(errno);
}

std::string SetNetworkSetting(const std::string& setting, const char* value) {
  std::ofstream file("/proc/sys/net/" + setting);
  file << value << "\n";
  file.close();
  return file ? "" : "cannot write /proc/sys/net/" + setting;
}

}  // namespace test
