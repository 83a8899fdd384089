// TCP echo server for one client at a time: it accepts a connection and echoes
// it to its end before it accepts the next; later clients wait in the backlog.
#include "common/give_up_privileges.h"
#include "common/sandbox.h"
#include "common/socket_tools.h"
#include "common/standard_descriptors.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  OccupyClosedStandardDescriptors();
  PrintBanner("Echo server (single client version)");
  int listen_socket =
      OpenServerSocket(SocketKind::TCP, ArgumentOrNone(argc, argv, 1));
  GiveUpPrivileges();
  EnterSandbox(UdpUse::NONE);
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
