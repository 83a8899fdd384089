#include "icmp/start_listener.h"

#include "common/banner.h"
#include "common/give_up_privileges.h"
#include "common/read_set.h"
#include "common/standard_descriptors.h"
#include "common/start_up.h"

#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>
#include <sys/socket.h>

int StartListener(const char* title, std::span<const AllowedCall> allowed) {
  OccupyClosedStandardDescriptors();
  PrintBanner(title);
  int icmp_socket = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (icmp_socket == -1) {
    perror("ICMP socket()");
    exit(1);
  }
  printf("ICMP socket assigned is %d\n", icmp_socket);
  // select() could not watch it, and FD_SET would write past the set: end as
  // a failed wait ends.
  if (!FitsInReadSet(icmp_socket)) exit(1);
  GiveUpPrivileges();
  EnterSandboxes(UdpUse::NONE, 0, allowed);
  return icmp_socket;
}
