// Reference loop for the one-client-at-a-time design: accept, then recv and
// send until the client closes, printing what Mossek prints and nothing more.
#include "bench/bare/bare_socket.h"

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int listen_socket = OpenBareSocket(argc, argv, SOCK_STREAM);
  char buffer[1024];
  for (;;) {
    sockaddr_in peer{};
    int client = AcceptBareClient(listen_socket, &peer);
    printf("Received a TCP connection on socket %d from %s port %d\n", client,
           inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    for (;;) {
      ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) {
        printf("The client broke the connection\n");
        close(client);
        break;
      }
      printf("Received %d bytes\n", static_cast<int>(got));
      if (send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == -1) {
        perror("send()");
        return 1;
      }
    }
  }
}
