/*
 * Repeats send() until nothing is left; a zero length returns 0 without sending.
 */
#include "common/socket_tools.h"

#include <cerrno>

#include <sys/socket.h>

int SendAll(int socket, const char* data, size_t length) {
  while (length > 0) {
    ssize_t sent = send(socket, data, length, SEND_FLAGS);
    if (sent == -1) {
      if (errno == EINTR) continue;  // interrupted before any byte went out
      return -1;
    }
    // If 300 of 1000 bytes went out, the next send starts at byte 300 with 700 left.
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return 0;
}
