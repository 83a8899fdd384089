// Interactive TCP echo client: sends each typed line over one connection and
// prints what a single read brings back, until an empty line.
#include "clients/resolve/echo_client.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// What its loop calls once start-up is done: the lines come from stdin,
// recv() and send() are recvfrom() and sendto() without an address, send
// always with SEND_FLAGS.
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(read), {0, STDIN_FILENO}},
    {SCMP_SYS(recvfrom), {4, 0}},
    {SCMP_SYS(sendto), {3, SEND_FLAGS}, {4, 0}},
    {SCMP_SYS(close)},
};

int main(int argc, char** argv) {
  const int client_socket =
      StartClient(argc, argv, "Usage: Tamblin host [port]\n", SocketKind::TCP,
                  ALLOWED_CALLS)
          .socket;
  // One byte more than a read takes, for the terminator after a full reply.
  std::array<char, ECHO_BUFFER_SIZE + 1> buffer;
  LineReader reader{stdin};
  for (;;) {
    int length = NextLineToSend(&reader, buffer.data());
    if (length == END_OF_INPUT) {
      printf("gets() returned NULL\n");
      exit(1);
    }
    if (length == 0) {
      NotePrinted(printf("Empty string entered, exiting.\n"));
      close(client_socket);
      // Replies lost on the way to stdout (a full disk) are no success.
      if (int output_error = OutputError(); output_error != 0) {
        errno = output_error;
        perror("write()");
        exit(1);
      }
      exit(0);
    }
    if (send(client_socket, buffer.data(), static_cast<size_t>(length),
             SEND_FLAGS) == -1) {
      perror("send()");
      exit(1);
    }
    ssize_t received = recv(client_socket, buffer.data(), ECHO_BUFFER_SIZE, 0);
    if (received == -1) {
      perror("recv()");
      exit(1);
    }
    buffer[static_cast<size_t>(received)] = '\0';
    NotePrinted(printf("%s\n", buffer.data()));
  }
}
