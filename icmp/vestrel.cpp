// ICMP listener: reports every ICMP message that reaches the host, with its
// size, sender, type and code, waiting for each with select on a raw socket.
#include "common/suite_constants.h"
#include "icmp/icmp_describe.h"
#include "icmp/start_listener.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

static_assert(sizeof(sockaddr_in) == 16);

// What its loop calls once start-up is done: it waits and receives, and
// sends nothing on its socket (no send call, no write beyond descriptors 1
// and 2, no socket option).
constexpr AllowedCall ALLOWED_CALLS[] = {
    {SCMP_SYS(select)},  // the C library's select() is either, by
    {SCMP_SYS(pselect6)},  // architecture
    {SCMP_SYS(recvfrom), {3, 0}},
};

int main() {
  int icmp_socket = StartListener("Vestrel utility", ALLOWED_CALLS);
  // Never cleared: only the bytes the latest receive brought are read.
  std::array<unsigned char, ECHO_BUFFER_SIZE> buffer;
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(icmp_socket, &read_set);
    // Any failed wait ends the listener silently, an interruption included.
    if (select(icmp_socket + 1, &read_set, nullptr, nullptr, nullptr) == -1)
      exit(1);
    sockaddr_in sender_address{};
    socklen_t sender_length = sizeof sender_address;
    ssize_t received =
        recvfrom(icmp_socket, buffer.data(), buffer.size(), 0,
                 reinterpret_cast<sockaddr*>(&sender_address), &sender_length);
    if (received == -1) {
      perror("recvfrom");
      exit(255);  // a failed receive has its own status, apart from the wait's
    }
    IcmpTypeAndCode message =
        ReadIcmpTypeAndCode(buffer.data(), static_cast<size_t>(received));
    if (!message.present) {
      printf("Received %d bytes from %s. Too short for an ICMP type and code\n",
             static_cast<int>(received), inet_ntoa(sender_address.sin_addr));
      continue;
    }
    printf("Received %d bytes from %s. ICMP type %d, code %d\n",
           static_cast<int>(received), inet_ntoa(sender_address.sin_addr),
           message.type, message.code);
    DescribeIcmpMessage(message.type, message.code);
  }
}
