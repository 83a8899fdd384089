/*
 * Ends the process when FitsInReadSet refuses the socket, setting errno itself because no call has
 * failed.
 */
#include "common/socket_tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void RequireRoomInReadSet(int server_socket) {
  if (FitsInReadSet(server_socket)) return;
  errno = EMFILE;
  perror("select()");
  exit(1);
}
