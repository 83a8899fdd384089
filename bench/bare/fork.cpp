// Reference loop for the process-per-client design: select and accept in the
// parent, fork, recv and send in the child, printing what Brannix prints, a
// line at a time as Brannix does, and nothing more. Children are reaped by
// the kernel (SIGCHLD ignored).
#include "bench/bare/bare_socket.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // a whole line per write, as Brannix
  signal(SIGCHLD, SIG_IGN);
  int listen_socket = OpenBareSocket(argc, argv, SOCK_STREAM);
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(listen_socket, &read_set);
    printf("[%d] Waiting for connection\n", getpid());
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1)
      continue;
    sockaddr_in peer{};
    int client = AcceptBareClient(listen_socket, &peer);
    printf("[%d] Received a TCP connection on socket %d from %s port %d\n",
           getpid(), client, inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    printf("[%d] Forking...\n", getpid());
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      close(listen_socket);
      printf("[%d] This is the child process working with socket %d\n",
             getpid(), client);
      char buffer[1024];
      for (;;) {
        ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        printf("[%d] Received %d bytes\n", getpid(), static_cast<int>(got));
        if (send(client, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) == -1)
          exit(1);
      }
      printf("[%d] The client broke the connection\n", getpid());
      close(client);
      exit(0);
    }
    close(client);
    if (child > 0)
      printf("[%d] Created child process with PID=%d\n", getpid(), child);
    else
      printf("Error! Can't fork!\n");
  }
}
