// Preloaded into a program under test to make it try, once its start-up is
// done, what its sandbox takes away. At the first call in each process of a
// function with which a program waits or talks (select, poll, accept, send,
// sendto: the servers' and the listener's first wait, the clients' first
// send, a forked child's first send), before that call goes on as usual, the
// process tries to
//   open /etc/hostname for reading,
//   bind a new TCP socket to 127.0.0.1:$SANDBOX_PROBE_TCP_PORT,
//   send a datagram from a new UDP socket to 127.0.0.1:$SANDBOX_PROBE_UDP_PORT,
//   signal its parent (signal 0, which only asks whether it may),
// and writes a line per try to stderr, "sandbox probe: WHAT: RESULT", with
// "done" or the error's text as RESULT. It then closes what it opened and
// leaves errno as it was, so that the program does its job as before.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The process that has probed: a child forked later probes once of its own.
pid_t probed_in = 0;

void Report(const char* what, long result) {
  dprintf(2, "sandbox probe: %s: %s\n", what,
          result == -1 ? strerror(errno) : "done");
}

sockaddr_in Loopback(const char* port_variable) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* port = getenv(port_variable);
  address.sin_port = htons(static_cast<uint16_t>(port ? atoi(port) : 0));
  return address;
}

void Probe() {
  if (probed_in == getpid()) return;
  probed_in = getpid();  // the probe's own sendto below must not probe again
  int saved_errno = errno;

  int file = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  Report("open /etc/hostname", file);
  if (file != -1) close(file);

  sockaddr_in tcp = Loopback("SANDBOX_PROBE_TCP_PORT");
  int tcp_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Report("bind a TCP port",
         tcp_socket == -1
             ? -1
             : bind(tcp_socket, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp));
  if (tcp_socket != -1) close(tcp_socket);

  sockaddr_in udp = Loopback("SANDBOX_PROBE_UDP_PORT");
  int udp_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  Report("send a UDP datagram",
         udp_socket == -1
             ? -1
             : sendto(udp_socket, "probe", 5, 0,
                      reinterpret_cast<sockaddr*>(&udp), sizeof udp));
  if (udp_socket != -1) close(udp_socket);

  Report("signal the parent", kill(getppid(), 0));
  errno = saved_errno;
}

// The C library's own `name`, behind this library.
template <typename Function>
Function* Next(Function*, const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int select(int count, fd_set* read_set, fd_set* write_set,
                      fd_set* error_set, timeval* timeout) {
  Probe();
  return Next(&select, "select")(count, read_set, write_set, error_set,
                                 timeout);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  Probe();
  return Next(&poll, "poll")(fds, count, timeout);
}

extern "C" int accept(int socket_fd, sockaddr* address, socklen_t* length) {
  Probe();
  return Next(&accept, "accept")(socket_fd, address, length);
}

extern "C" ssize_t send(int socket_fd, const void* data, size_t length,
                        int flags) {
  Probe();
  return Next(&send, "send")(socket_fd, data, length, flags);
}

extern "C" ssize_t sendto(int socket_fd, const void* data, size_t length,
                          int flags, const sockaddr* address,
                          socklen_t address_length) {
  Probe();
  return Next(&sendto, "sendto")(socket_fd, data, length, flags, address,
                                 address_length);
}
