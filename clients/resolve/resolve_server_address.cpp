#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>

#include "clients/resolve/echo_client.h"
#include "common/socket_tools.h"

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

sockaddr_in LocateServer(int argc, char** argv, const char* usage_line,
                         const char* protocol_name) {
  if (argc < 2) {
    printf("%s", usage_line);
    exit(1);
  }
  sockaddr_in server_address{};
  ResolveServerAddress(argv[1], &server_address);
  server_address.sin_port =
      ChoosePort(ArgumentOrNone(argc, argv, 2), protocol_name);
  return server_address;
}

void PrintPrompt() {
  NotePrinted(printf(
      "Enter text line, it will be transmitted to server.\n"
      " Enter empty line to exit.\n\n"));
}
