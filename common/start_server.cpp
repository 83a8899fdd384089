#include "common/give_up_privileges.h"
#include "common/standard_descriptors.h"
#include "common/start_up.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>

int StartServer(const ServerStart& server, const char* port_argument) {
  OccupyClosedStandardDescriptors();
  // The parent and every child write to one output. A whole line per write
  // keeps their lines apart, redirected or not: a full buffer would be
  // written in blocks that end mid-line, splicing one process's line into
  // another's.
  if (server.forks_per_client) setvbuf(stdout, nullptr, _IOLBF, 0);
  PrintBanner(server.title);
  int server_socket = OpenServerSocket(server.kind, port_argument);
  // The one socket option the UDP server sets: each datagram then says which
  // local address it reached, so that its echo can leave from there.
  int enable = 1;
  if (server.kind == SocketKind::UDP &&
      setsockopt(server_socket, IPPROTO_IP, IP_PKTINFO, &enable,
                 sizeof enable) == -1) {
    perror("setsockopt()");
    exit(1);
  }
  if (server.waits_with_select) RequireRoomInReadSet(server_socket);
  GiveUpPrivileges();
  // With SIGCHLD ignored the kernel reaps each child as it ends, so none is
  // left a zombie; and an ignored signal never interrupts the server's wait.
  if (server.forks_per_client) signal(SIGCHLD, SIG_IGN);
  EnterSandboxes(server.kind == SocketKind::UDP ? UdpUse::ANSWER_ANY_SENDER
                                                : UdpUse::NONE,
                 0, server.allowed);
  return server_socket;
}
