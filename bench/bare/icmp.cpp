// Reference loop for the raw ICMP listener: select and recvfrom on a raw
// socket, then the lines Vestrel prints for each message, read and worded by
// the same library, and nothing more.
#include "common/suite_constants.h"
#include "icmp/icmp_describe.h"

#include <array>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw == -1) {
    perror("ICMP socket()");
    return 1;
  }
  printf("ICMP socket assigned is %d\n", raw);
  std::array<unsigned char, ECHO_BUFFER_SIZE> buffer;
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(raw, &read_set);
    if (select(raw + 1, &read_set, nullptr, nullptr, nullptr) == -1) return 1;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    ssize_t got = recvfrom(raw, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (got == -1) {
      perror("recvfrom");
      return 255;
    }
    // Behind the header length that the IPv4 header gives, as Vestrel reads.
    IcmpTypeAndCode message =
        ReadIcmpTypeAndCode(buffer.data(), static_cast<size_t>(got));
    if (!message.present) {
      printf("Received %d bytes from %s. Too short for an ICMP type and code\n",
             static_cast<int>(got), inet_ntoa(peer.sin_addr));
      continue;
    }
    printf("Received %d bytes from %s. ICMP type %d, code %d\n",
           static_cast<int>(got), inet_ntoa(peer.sin_addr), message.type,
           message.code);
    DescribeIcmpMessage(message.type, message.code);
  }
}
