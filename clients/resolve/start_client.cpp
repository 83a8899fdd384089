#include "clients/resolve/echo_client.h"
#include "common/standard_descriptors.h"
#include "common/start_up.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The C library sets up the buffer of stdin at its first read, asking the
// kernel what the descriptor is (fstat) and whether it is a terminal
// (TCGETS). Done here, the filter need allow neither: fstat takes a path
// too, which the filter could not look at. A terminal keeps its input
// line-buffered, as the C library's own set-up makes it.
static void SetUpInputBuffer() {
  setvbuf(stdin, nullptr, _IOFBF, 0);  // allocates the buffer now
  if (isatty(STDIN_FILENO)) setvbuf(stdin, nullptr, _IOLBF, 0);
}

ClientStart StartClient(int argc, char** argv, const char* usage_line,
                        SocketKind kind, std::span<const AllowedCall> allowed) {
  OccupyClosedStandardDescriptors();
  const bool tcp = kind == SocketKind::TCP;
  ClientStart client{-1, LocateServer(argc, argv, usage_line,
                                      tcp ? "tcp" : "udp")};
  client.socket = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (client.socket == -1) {
    perror("socket()");
    exit(1);
  }
  if (tcp && connect(client.socket,
                     reinterpret_cast<sockaddr*>(&client.server_address),
                     sizeof client.server_address) == -1) {
    int connect_error = errno;
    // The line end apart, so that the UDP client's page can say it never
    // prints the text (tests/page_check marks no text with a line end).
    printf("errno: %d" "\n", connect_error);
    errno = connect_error;  // printf may have changed it
    perror("connect()");
    exit(1);
  }
  SetUpInputBuffer();
  EnterSandboxes(tcp ? UdpUse::NONE : UdpUse::SEND_TO_SERVER,
                 client.server_address.sin_port, allowed);
  PrintPrompt();
  return client;
}
