// Reference loop for the datagram design: select, recvfrom and sendto from one
// static buffer, printing what Saldrin prints and nothing more.
#include "bench/bare/bare_socket.h"

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// A longer datagram is cut to this size by recvfrom, and only the part kept is echoed.
static char buffer[32767];

int main(int argc, char** argv) {
  int server = OpenBareSocket(argc, argv, SOCK_DGRAM);
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(server, &read_set);
    printf("Waiting for incoming data\n");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1)
      continue;
    sockaddr_in peer{};
    // recvfrom overwrites this with the address's length, so it is set afresh for each datagram.
    socklen_t peer_length = sizeof peer;
    ssize_t got = recvfrom(server, buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (got == -1) {
      perror("recvfrom()");
      return 1;
    }
    printf("Received a UDP echo request from %s port %d\n",
           inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    // An empty datagram is no end of input here, as UDP has no connection to close: got is 0, an
    // empty answer goes out and 0 matches got.
    if (sendto(server, buffer, static_cast<size_t>(got), 0,
               reinterpret_cast<sockaddr*>(&peer), sizeof peer) != got) {
      perror("sendto()");
      return 1;
    }
  }
}
