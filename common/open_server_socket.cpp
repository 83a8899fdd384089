/*
 * Gives a server its socket: the one handed over at start-up, or else a new IPv4 socket bound to
 * the chosen port on all local addresses and, for TCP, listening.
 */
#include "common/socket_tools.h"

#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>

static_assert(sizeof(sockaddr_in) == 16);

void PrintSocketLine(SocketKind kind, int server_socket) {
  printf("%s socket assigned is %d\n",
         kind == SocketKind::TCP ? "TCP" : "UDP", server_socket);
}

int OpenServerSocket(SocketKind kind, const char* port_argument) {
  const int handed = TakeHandedSocket(kind, port_argument);
  // TakeHandedSocket has already checked this socket and printed its lines; -1 means there is none
  // to take.
  if (handed != -1) return handed;
  const bool tcp = kind == SocketKind::TCP;
  int server_socket = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (server_socket == -1) {
    perror(tcp ? "tcp socket()" : "udp socket()");
    exit(1);
  }
  PrintSocketLine(kind, server_socket);

  sockaddr_in local_address{};
  local_address.sin_family = AF_INET;
  // Already in network byte order: another htons() would swap port 7 into 1792 on a little-endian
  // machine.
  local_address.sin_port = ChoosePort(port_argument, tcp ? "tcp" : "udp");
  local_address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(server_socket, reinterpret_cast<sockaddr*>(&local_address),
           sizeof local_address) == -1) {
    perror(tcp ? "tcp bind()" : "udp bind()");
    exit(1);
  }
  if (tcp && listen(server_socket, LISTEN_BACKLOG) == -1) {
    perror("listen()");
    exit(1);
  }
  return server_socket;
}
