// UDP echo server: sends every datagram back to the address and port it came
// from, one at a time, waiting for each with select().
#include "common/give_up_privileges.h"
#include "common/sandbox.h"
#include "common/socket_tools.h"
#include "common/standard_descriptors.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

// Longer datagrams come back cut to this many bytes.
constexpr int DATAGRAM_BUFFER_SIZE = 32767;

static_assert(sizeof(sockaddr_in) == 16);

// Reads one waiting datagram, reports its sender and sends the same bytes back
// to it. Any failure ends the process with status 1.
static void Service(int server_socket) {
  // Static: one buffer for every datagram, kept off the stack and never
  // allocated while serving.
  static std::array<char, DATAGRAM_BUFFER_SIZE> buf;
  sockaddr_in sender_address{};
  socklen_t sender_length = sizeof sender_address;
  ssize_t received =
      recvfrom(server_socket, buf.data(), buf.size(), 0,
               reinterpret_cast<sockaddr*>(&sender_address), &sender_length);
  if (received == -1) {
    perror("recvfrom()");
    exit(1);
  }
  printf("Received a UDP echo request from %s port %d\n",
         inet_ntoa(sender_address.sin_addr), ntohs(sender_address.sin_port));
  if (sendto(server_socket, buf.data(), static_cast<size_t>(received), 0,
             reinterpret_cast<sockaddr*>(&sender_address),
             sizeof sender_address) != received) {
    perror("sendto()");
    exit(1);
  }
}

int main(int argc, char** argv) {
  OccupyClosedStandardDescriptors();
  PrintBanner("Echo server (UDP)");
  int server_socket =
      OpenServerSocket(SocketKind::UDP, ArgumentOrNone(argc, argv, 1));
  RequireRoomInReadSet(server_socket);
  GiveUpPrivileges();
  EnterSandbox(UdpUse::ANSWER_ANY_SENDER);
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(server_socket, &read_set);
    printf("Waiting for incoming data\n");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1) {
      if (errno == EINTR) continue;  // a signal, not a failure: rebuild, wait
      perror("select()");
      exit(1);
    }
    if (FD_ISSET(server_socket, &read_set)) Service(server_socket);
  }
}
