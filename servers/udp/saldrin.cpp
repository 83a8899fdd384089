// UDP echo server: sends every datagram back to the address and port it came
// from, one at a time, waiting for each with select().
#include "common/start_up.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>

// Longer datagrams come back cut to this many bytes.
constexpr int DATAGRAM_BUFFER_SIZE = 32767;

static_assert(sizeof(sockaddr_in) == 16);

// What its loop calls once start-up is done.
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(select)},  // the C library's select() is either, by
    {SCMP_SYS(pselect6)},  // architecture
    {SCMP_SYS(recvmsg), {2, 0}},
    {SCMP_SYS(sendmsg), {2, 0}},
};

// Reads one waiting datagram, reports its sender and sends the same bytes back
// to it, from the local address the datagram reached. Any failure ends the
// process with status 1.
static void Service(int server_socket) {
  // Static: one buffer for every datagram, kept off the stack and never
  // allocated while serving.
  static std::array<char, DATAGRAM_BUFFER_SIZE> buf;
  // Room for the one control message the socket asks for, IP_PKTINFO.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;
  sockaddr_in sender_address{};
  iovec data{buf.data(), buf.size()};
  msghdr message{};
  message.msg_name = &sender_address;
  message.msg_namelen = sizeof sender_address;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  // recvmsg() and sendmsg() rather than recvfrom() and sendto(), for the
  // control message; their failures keep the reports of the calls they
  // stand for.
  ssize_t received = recvmsg(server_socket, &message, 0);
  if (received == -1) {
    perror("recvfrom()");
    exit(1);
  }
  printf("Received a UDP echo request from %s port %d\n",
         inet_ntoa(sender_address.sin_addr), ntohs(sender_address.sin_port));
  // The echo leaves from the address the datagram reached (ipi_spec_dst; for
  // a broadcast, the interface's own), not from the interface's primary
  // address that a plain sendto() would take: a client that asked another of
  // the host's addresses would drop the echo as a stranger's. The kernel
  // still picks the route: the received interface index is cleared.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header != nullptr && header->cmsg_level == IPPROTO_IP &&
      header->cmsg_type == IP_PKTINFO)
    reinterpret_cast<in_pktinfo*>(CMSG_DATA(header))->ipi_ifindex = 0;
  data.iov_len = static_cast<size_t>(received);
  if (sendmsg(server_socket, &message, 0) != received) {
    perror("sendto()");
    exit(1);
  }
}

int main(int argc, char** argv) {
  int server_socket = StartServer({.title = "Echo server (UDP)",
                                   .kind = SocketKind::UDP,
                                   .waits_with_select = true,
                                   .forks_per_client = false,
                                   .allowed = ALLOWED_CALLS},
                                  ArgumentOrNone(argc, argv, 1));
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(server_socket, &read_set);
    printf("Waiting for incoming data\n");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1) {
      if (errno == EINTR) continue;  // a signal, not a failure: rebuild, wait
      perror("select()");
      exit(1);
    }
    if (FD_ISSET(server_socket, &read_set)) Service(server_socket);
  }
}
