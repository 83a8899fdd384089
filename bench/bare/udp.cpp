// Reference loop for the datagram design: select, recvmsg and sendmsg from one
// static buffer, the echo leaving from the address the datagram reached
// (IP_PKTINFO), printing what Saldrin prints and nothing more.
#include "bench/bare/bare_socket.h"

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

// A longer datagram is cut to this size by recvfrom, and only the part kept is echoed.
static char buffer[32767];

int main(int argc, char** argv) {
  int server = OpenBareSocket(argc, argv, SOCK_DGRAM);
  int enable = 1;
  if (setsockopt(server, IPPROTO_IP, IP_PKTINFO, &enable, sizeof enable) ==
      -1) {
    perror("setsockopt()");
    return 1;
  }
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(server, &read_set);
    printf("Waiting for incoming data\n");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1)
      continue;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    sockaddr_in peer{};
    iovec data{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = recvmsg(server, &message, 0);
    if (got == -1) {
      perror("recvfrom()");
      return 1;
    }
    printf("Received a UDP echo request from %s port %d\n",
           inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header != nullptr && header->cmsg_level == IPPROTO_IP &&
        header->cmsg_type == IP_PKTINFO)
      reinterpret_cast<in_pktinfo*>(CMSG_DATA(header))->ipi_ifindex = 0;
    data.iov_len = static_cast<size_t>(got);
    if (sendmsg(server, &message, 0) != got) {
      perror("sendto()");
      return 1;
    }
  }
}
