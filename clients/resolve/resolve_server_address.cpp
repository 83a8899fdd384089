#include "clients/resolve/echo_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>

void ResolveServerAddress(const char* host_text, sockaddr_in* server_address) {
  server_address->sin_family = AF_INET;
  server_address->sin_addr.s_addr = inet_addr(host_text);
  // inet_addr's failure value is also the broadcast address 255.255.255.255,
  // which therefore goes through the name look-up as well.
  if (server_address->sin_addr.s_addr != INADDR_NONE) return;
  const hostent* entry = gethostbyname(host_text);
  if (entry == nullptr) {
    printf("Unknown host %s\n", host_text);
    exit(1);
  }
  server_address->sin_family = static_cast<sa_family_t>(entry->h_addrtype);
  memcpy(&server_address->sin_addr, entry->h_addr_list[0], 4);
}
