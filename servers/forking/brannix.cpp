// TCP echo server with a process per client: the parent waits with select()
// and accepts, and a child forked for each connection echoes it to its end.
#include "common/start_up.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// What the parent's loop and each child call once start-up is done: recv()
// and send() are recvfrom() and sendto() without an address, send always
// with SEND_FLAGS; fork() is a clone with these flags alone, and the C
// library's child sets its robust futex list; each line tells the pid.
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(select)},  // the C library's select() is either, by
    {SCMP_SYS(pselect6)},  // architecture
    {SCMP_SYS(accept)},
    {SCMP_SYS(clone), {0, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID | SIGCHLD}},
    {SCMP_SYS(set_robust_list)},
    {SCMP_SYS(getpid)},
    {SCMP_SYS(recvfrom), {4, 0}},
    {SCMP_SYS(sendto), {3, SEND_FLAGS}, {4, 0}},
    {SCMP_SYS(close)},
};

// Runs in the child: echoes `socket` until the client closes its side, then
// closes it and returns. A failed read or send ends the child with status 1.
static void Service(int socket) {
  printf("[%d] This is the child process working with socket %d\n", getpid(),
         socket);
  std::array<char, ECHO_BUFFER_SIZE> buffer;
  for (;;) {
    ssize_t received = recv(socket, buffer.data(), buffer.size(), 0);
    if (received == -1) {
      perror("recv()");
      exit(1);
    }
    if (received == 0) {
      printf("[%d] The client broke the connection\n", getpid());
      close(socket);
      return;
    }
    printf("[%d] Received %d bytes\n", getpid(), static_cast<int>(received));
    if (SendAll(socket, buffer.data(), static_cast<size_t>(received)) == -1) {
      perror("send()");
      exit(1);
    }
  }
}

int main(int argc, char** argv) {
  int listen_socket = StartServer(
      {.title = "Echo server (multi-client fork version)",
       .kind = SocketKind::TCP,
       .waits_with_select = true,
       .forks_per_client = true,
       .allowed = ALLOWED_CALLS},
      ArgumentOrNone(argc, argv, 1));
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(listen_socket, &read_set);
    printf("[%d] Waiting for connection\n", getpid());
    if (select(FD_SETSIZE, &read_set, nullptr, nullptr, nullptr) == -1) {
      if (errno == EINTR) continue;  // a signal, not a failure: rebuild, wait
      perror("select()");
      exit(1);
    }
    if (!FD_ISSET(listen_socket, &read_set)) continue;
    sockaddr_in peer_address{};
    int client_socket = AcceptConnection(listen_socket, &peer_address);
    printf("[%d] Received a TCP connection on socket %d from %s port %d\n",
           getpid(), client_socket, inet_ntoa(peer_address.sin_addr),
           ntohs(peer_address.sin_port));
    printf("[%d] Forking...\n", getpid());
    // Lines still buffered at the fork would be written again by the child;
    // line-at-a-time output leaves none, and this keeps it so.
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      close(listen_socket);  // only the parent accepts
      Service(client_socket);
      exit(0);  // the client closed its side: a normal end
    }
    if (child == -1) {
      printf("Error! Can't fork!\n");
    } else {
      printf("[%d] Created child process with PID=%d\n", getpid(), child);
    }
    // Served by the child, or by nobody when the fork failed: either way the
    // parent's copy must not hold the connection open.
    close(client_socket);
  }
}
