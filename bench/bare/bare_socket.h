// The reference loops' shared steps, the same calls the servers make. Set-up:
// a socket bound to every local address on the port of argv[1] (7 without
// one), listening when it is a stream socket, with none of the servers'
// messages but the port line; a failure ends the loop with "bind()".
#pragma once

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

inline int OpenBareSocket(int argc, char** argv, int type) {
  int bare_socket = socket(AF_INET, type, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(argc > 1 ? atoi(argv[1]) : 7));
  if (bind(bare_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) ==
          -1 ||
      (type == SOCK_STREAM && listen(bare_socket, 128) == -1)) {
    perror("bind()");
    exit(1);
  }
  printf("Using port number %d\n", ntohs(local.sin_port));
  return bare_socket;
}

// Accepts the next client into *peer; a failure ends the loop with "accept()".
inline int AcceptBareClient(int listen_socket, sockaddr_in* peer) {
  socklen_t peer_length = sizeof *peer;
  int client =
      accept(listen_socket, reinterpret_cast<sockaddr*>(peer), &peer_length);
  if (client == -1) {
    perror("accept()");
    exit(1);
  }
  return client;
}
