// TCP echo server for up to 16 clients in one process: it waits with select()
// for the listening socket and every held client, and serves each ready one.
#include "common/start_up.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

constexpr int MAX_CLIENTS = 16;

// What its loop calls once start-up is done: recv() and send() are
// recvfrom() and sendto() without an address, send always with SEND_FLAGS;
// the one ioctl asks how many bytes a client has queued.
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(select)},  // the C library's select() is either, by
    {SCMP_SYS(pselect6)},  // architecture
    {SCMP_SYS(accept)},
    {SCMP_SYS(ioctl), {1, FIONREAD}},
    {SCMP_SYS(recvfrom), {4, 0}},
    {SCMP_SYS(sendto), {3, SEND_FLAGS}, {4, 0}},
    {SCMP_SYS(close)},
};

// Slots 0 to count-1 hold the connected sockets, in the order they came,
// except that a leaver's slot is filled by the last one.
struct ClientTable {
  std::array<int, MAX_CLIENTS> slots;
  int count = 0;
};

// Echoes at most one buffer of what `socket` has queued. Returns 0, or -1 when
// the client has gone and its socket is closed.
static int Service(int socket) {
  int queued = 0;
  if (ioctl(socket, FIONREAD, &queued) == -1) {
    perror("ioctl()");
    exit(1);
  }
  std::array<char, ECHO_BUFFER_SIZE> buffer;
  // A zero count is not the end of the stream: at a TCP urgent mark the count
  // stops before the mark while bytes beyond it are ready. So with nothing
  // counted the read asks for a whole buffer and must not wait: a read that
  // could return data and returns 0 means the client closed its side, and
  // "nothing now" (the urgent byte, which is not inline, was all there was)
  // sends the server back to waiting. The socket itself stays blocking.
  size_t request_size = buffer.size();
  int flags = MSG_DONTWAIT;
  if (queued > 0) {
    request_size = std::min(static_cast<size_t>(queued), buffer.size());
    flags = 0;
  }
  ssize_t received = recv(socket, buffer.data(), request_size, flags);
  if (received == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (received == -1) {
    perror("recv()");
    exit(1);
  }
  if (received == 0) {
    printf("TCP socket %d: The client broke the connection\n", socket);
    close(socket);
    return -1;
  }
  printf("TCP socket %d: received %d bytes\n", socket,
         static_cast<int>(received));
  if (SendAll(socket, buffer.data(), static_cast<size_t>(received)) == -1) {
    perror("send()");
    exit(1);
  }
  return 0;
}

int main(int argc, char** argv) {
  int listen_socket = StartServer(
      {.title = "Echo server (multi-client single-process version)",
       .kind = SocketKind::TCP,
       .waits_with_select = true,
       .forks_per_client = false,
       .allowed = ALLOWED_CALLS},
      ArgumentOrNone(argc, argv, 1));
  ClientTable clients;
  for (;;) {
    // select() overwrote the set; rebuild it.
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(listen_socket, &read_set);
    for (int i = 0; i < clients.count; ++i) FD_SET(clients.slots[i], &read_set);
    printf("Waiting for connection%s\n",
           clients.count == 0 ? "" : " or incoming data");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1) {
      if (errno == EINTR) continue;  // a signal, not a failure: rebuild, wait
      perror("select()");
      exit(1);
    }
    for (int i = 0; i < clients.count; ++i) {
      if (FD_ISSET(clients.slots[i], &read_set) &&
          Service(clients.slots[i]) == -1) {
        // The moved client is served next pass, not this one.
        clients.slots[i] = clients.slots[clients.count - 1];
        --clients.count;
      }
    }
    if (!FD_ISSET(listen_socket, &read_set)) continue;
    sockaddr_in peer_address{};
    int client_socket = AcceptConnection(listen_socket, &peer_address);
    printf("Received a TCP connection on socket %d from %s port %d\n",
           client_socket, inet_ntoa(peer_address.sin_addr),
           ntohs(peer_address.sin_port));
    // A socket that select() cannot watch is turned away like the 17th client.
    if (clients.count == MAX_CLIENTS || !FitsInReadSet(client_socket)) {
      close(client_socket);
      continue;
    }
    clients.slots[clients.count] = client_socket;
    ++clients.count;
  }
}
