// Reference loop for the readiness design: one select over the listening
// socket and up to 16 clients, FIONREAD, one recv and one send per ready
// client, printing what Quorvel prints and nothing more.
#include "bench/bare/bare_socket.h"

#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// Clients sit packed in clients[0] to clients[count - 1], and the set is rebuilt from them on each
// pass because select overwrites it. They are served before the accept, so a new socket is never
// tested against a set filled before it existed.
int main(int argc, char** argv) {
  int listen_socket = OpenBareSocket(argc, argv, SOCK_STREAM);
  int clients[16];
  int count = 0;
  char buffer[1024];
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(listen_socket, &read_set);
    for (int i = 0; i < count; ++i) FD_SET(clients[i], &read_set);
    printf("Waiting for connection%s\n", count > 0 ? " or incoming data" : "");
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1) {
      perror("select()");
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      int s = clients[i];
      if (!FD_ISSET(s, &read_set)) continue;
      int queued = 0;
      // Once a client has closed and nothing is unread, queued is 0, so recv returns 0 and the
      // client is dropped. Of 3000 queued bytes 1024 are read; the other 1976 make the next select
      // report the socket again.
      ioctl(s, FIONREAD, &queued);
      unsigned wanted = static_cast<unsigned>(queued);
      if (wanted > sizeof buffer) wanted = sizeof buffer;
      ssize_t got = recv(s, buffer, wanted, 0);
      if (got <= 0) {
        printf("TCP socket %d: The client broke the connection\n", s);
        close(s);
        // The last client fills the gap and waits for the next select, which reports it again.
        clients[i] = clients[--count];
        continue;
      }
      printf("TCP socket %d: received %d bytes\n", s, static_cast<int>(got));
      if (send(s, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == -1) {
        perror("send()");
        return 1;
      }
    }
    if (!FD_ISSET(listen_socket, &read_set)) continue;
    sockaddr_in peer{};
    int client = AcceptBareClient(listen_socket, &peer);
    printf("Received a TCP connection on socket %d from %s port %d\n", client,
           inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    // A 17th client is accepted and closed at once; left pending, it would keep waking select.
    if (count < 16)
      clients[count++] = client;
    else
      close(client);
  }
}
