// TCP echo server for one client at a time: it accepts a connection and echoes
// it to its end before it accepts the next; later clients wait in the backlog.
#include "common/start_up.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// What its loop calls once start-up is done: recv() and send() are
// recvfrom() and sendto() without an address, always with SEND_FLAGS.
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(accept)},
    {SCMP_SYS(recvfrom), {4, 0}},
    {SCMP_SYS(sendto), {3, SEND_FLAGS}, {4, 0}},
    {SCMP_SYS(close)},
};

int main(int argc, char** argv) {
  int listen_socket = StartServer({.title = "Echo server (single client version)",
                                   .kind = SocketKind::TCP,
                                   .waits_with_select = false,
                                   .forks_per_client = false,
                                   .allowed = ALLOWED_CALLS},
                                  ArgumentOrNone(argc, argv, 1));
  std::array<char, ECHO_BUFFER_SIZE> buffer;
  for (;;) {
    sockaddr_in peer_address{};
    int client_socket = AcceptConnection(listen_socket, &peer_address);
    printf("Received a TCP connection on socket %d from %s port %d\n",
           client_socket, inet_ntoa(peer_address.sin_addr),
           ntohs(peer_address.sin_port));
    for (;;) {
      ssize_t received = recv(client_socket, buffer.data(), buffer.size(), 0);
      if (received == -1) {
        perror("recv()");
        exit(1);
      }
      if (received == 0) {
        printf("The client broke the connection\n");
        close(client_socket);
        break;
      }
      printf("Received %d bytes\n", static_cast<int>(received));
      if (SendAll(client_socket, buffer.data(),
                  static_cast<size_t>(received)) == -1) {
        perror("send()");
        exit(1);
      }
    }
  }
}
