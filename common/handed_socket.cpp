// The socket a service manager hands over (systemd's socket activation,
// sd_listen_fds(3)): LISTEN_PID names this process, LISTEN_FDS counts the
// descriptors from 3 up. The protocol is a few lines, documented by systemd
// as stable for others to implement; it is read here rather than through
// libsystemd, which would map seven libraries into every process and into
// each of Brannix's children for these few lines: measured, each child then
// writes about 5 KiB more and Brannix serves about 30 % fewer connections a
// second (bench/README.md).
#include "common/socket_tools.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(sockaddr_in) == 16);

// The first descriptor handed over: the protocol fixes it.
inline constexpr int FIRST_HANDED_DESCRIPTOR = 3;

// A decimal number of at most `limit`, nothing else; -1 for anything else.
static long DecimalValue(const char* text, long limit) {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > limit) return -1;
  }
  return *text == '\0' ? value : -1;
}

// What `handed` is, in the words of the line that refuses it ("an IPv6
// socket"); null when it is what a server of `kind` serves: an IPv4 socket,
// listening for TCP.
static const char* Mismatch(int handed, SocketKind kind) {
  struct stat status {};
  if (fstat(handed, &status) == -1) return "no open descriptor";
  if (!S_ISSOCK(status.st_mode)) return "not a socket";
  int domain = -1;
  int type = -1;
  int listening = 0;
  socklen_t length = sizeof domain;
  getsockopt(handed, SOL_SOCKET, SO_DOMAIN, &domain, &length);
  length = sizeof type;
  getsockopt(handed, SOL_SOCKET, SO_TYPE, &type, &length);
  length = sizeof listening;
  getsockopt(handed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length);
  if (domain == AF_INET6) return "an IPv6 socket";
  if (domain == AF_UNIX) return "a UNIX socket";
  if (domain != AF_INET) return "a socket of another family";
  if (type == SOCK_DGRAM)
    return kind == SocketKind::UDP ? nullptr : "an IPv4 datagram socket";
  if (type != SOCK_STREAM) return "an IPv4 socket of another type";
  if (!listening) return "an IPv4 stream socket that does not listen";
  return kind == SocketKind::TCP ? nullptr : "an IPv4 listening stream socket";
}

int TakeHandedSocket(SocketKind kind, const char* port_argument) {
  const char* listen_pid = getenv("LISTEN_PID");
  if (DecimalValue(listen_pid, INT_MAX) != getpid()) return -1;
  const char* listen_fds = getenv("LISTEN_FDS");
  const long count = DecimalValue(listen_fds, INT_MAX);
  // Ours to take, and so ours to remove: what this process starts (Brannix's
  // children) must not take them for a handover of its own.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (count == 0) return -1;
  const bool tcp = kind == SocketKind::TCP;
  if (count == -1) {
    printf("LISTEN_FDS=%s is not a count of sockets handed over\n",
           listen_fds == nullptr ? "" : listen_fds);
    exit(1);
  }
  if (count != 1) {
    printf("%d sockets handed over, where this server serves one\n",
           static_cast<int>(count));
    exit(1);
  }
  const int handed = FIRST_HANDED_DESCRIPTOR;
  if (const char* got = Mismatch(handed, kind)) {
    const char* wanted = tcp ? "listening TCP" : "UDP datagram";
    printf("Socket %d handed over is %s, not an IPv4 %s socket\n", handed, got,
           wanted);
    exit(1);
  }
  PrintSocketLine(kind, handed);

  sockaddr_in local_address{};
  socklen_t length = sizeof local_address;
  if (getsockname(handed, reinterpret_cast<sockaddr*>(&local_address),
                  &length) == -1) {
    perror("getsockname()");
    exit(1);
  }
  const int port = ntohs(local_address.sin_port);
  // As without a socket handed over, a wrong argument is said to be wrong
  // and the port comes from elsewhere, here the socket.
  const int asked = UsablePortArgument(port_argument);
  if (asked != 0 && asked != port) {
    printf("Port %d given, but the socket handed over is bound to port %d\n",
           asked, port);
    exit(1);
  }
  PrintPortLine(port);
  return handed;
}
