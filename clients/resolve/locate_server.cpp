/*
 * Turns the command line into the server's IPv4 address and port; a missing host ends the process
 * with status 1.
 */
#include "clients/resolve/echo_client.h"
#include "common/socket_tools.h"

#include <cstdio>
#include <cstdlib>

#include <netinet/in.h>

sockaddr_in LocateServer(int argc, char** argv, const char* usage_line,
                         const char* protocol_name) {
  if (argc < 2) {
    printf("%s", usage_line);
    exit(1);
  }
  sockaddr_in server_address{};
  ResolveServerAddress(argv[1], &server_address);
  // ChoosePort already returns network byte order, so htons here would swap it twice.
  server_address.sin_port =
      ChoosePort(ArgumentOrNone(argc, argv, 2), protocol_name);
  return server_address;
}
