// Interactive UDP echo client: sends each typed line as one datagram and
// prints the next datagram from the server's address and port, until an empty
// line; a reply that does not come within a few seconds is given up on.
#include "clients/resolve/echo_client.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A lost datagram or a port nobody serves would otherwise leave the client
// waiting for ever without a word: UDP reports neither.
constexpr int REPLY_WAIT_SECONDS = 5;

// What its loop calls once start-up is done: the lines come from stdin; the
// clock is read without a call where the kernel maps it into the process,
// and with one elsewhere (some virtual machines' clocks).
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(read), {0, STDIN_FILENO}},
    {SCMP_SYS(sendto), {3, 0}},
    {SCMP_SYS(poll)},  // the C library's poll() is either, by
    {SCMP_SYS(ppoll)},  // architecture
    {SCMP_SYS(recvfrom)},
    {SCMP_SYS(clock_gettime)},
    {SCMP_SYS(close)},
};

int main(int argc, char** argv) {
  auto [client_socket, server_address] = StartClient(
      argc, argv, "Usage: Dorvix host [port]\n", SocketKind::UDP,
      ALLOWED_CALLS);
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
    if (sendto(client_socket, buffer.data(), static_cast<size_t>(length), 0,
               reinterpret_cast<sockaddr*>(&server_address),
               sizeof server_address) == -1) {
      perror("send()");
      exit(1);
    }
    // The deadline is fixed at the send: datagrams dropped meanwhile must not
    // let others keep the client waiting.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(REPLY_WAIT_SECONDS);
    const auto milliseconds_left = [&deadline] {
      auto left = deadline - std::chrono::steady_clock::now();
      return static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    };
    // The wait ends at the reply or at the deadline. It uses poll, where the
    // servers use select: one descriptor and a time-out are what poll takes
    // as they are, with no read set to rebuild.
    bool replied = false;
    ssize_t received = 0;
    for (int left = milliseconds_left(); !replied && left > 0;
         left = milliseconds_left()) {
      pollfd reply{client_socket, POLLIN, 0};
      int ready = poll(&reply, 1, left);
      if (ready == -1) {
        perror("poll()");
        exit(1);
      }
      if (ready == 0) break;  // the deadline has come
      sockaddr_in sender_address{};
      socklen_t sender_length = sizeof sender_address;
      received = recvfrom(client_socket, buffer.data(), ECHO_BUFFER_SIZE, 0,
                          reinterpret_cast<sockaddr*>(&sender_address),
                          &sender_length);
      if (received == -1) {
        perror("recv()");
        exit(1);
      }
      // Only the server's own address and port make a reply; anything else
      // reaching the unconnected socket is dropped without a word.
      replied =
          sender_address.sin_addr.s_addr == server_address.sin_addr.s_addr &&
          sender_address.sin_port == server_address.sin_port;
    }
    if (!replied) {
      // A reply that comes later is taken as the reply to the next line.
      NotePrinted(printf("No reply from the server within %d seconds\n",
                         REPLY_WAIT_SECONDS));
      continue;
    }
    buffer[static_cast<size_t>(received)] = '\0';
    NotePrinted(printf("%s\n", buffer.data()));
  }
}
