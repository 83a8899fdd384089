/*
 * Wraps accept() so that the caller gets either a connected descriptor or no return at all.
 */
#include "common/socket_tools.h"

#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>

int AcceptConnection(int listen_socket, sockaddr_in* peer_address) {
  // Goes in as the room available; accept() overwrites it with the address's size.
  socklen_t peer_length = sizeof *peer_address;
  int client_socket = accept(
      listen_socket, reinterpret_cast<sockaddr*>(peer_address), &peer_length);
  if (client_socket == -1) {
    perror("accept()");
    exit(1);
  }
  return client_socket;
}
