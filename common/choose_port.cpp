#include "common/socket_tools.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <arpa/inet.h>
#include <netdb.h>

static bool IsAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

int ConvertPortArgument(const char* text) {
  while (IsAtoiSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') {
    negative = *text == '-';
    ++text;
  }
  // One past INT_MAX is enough to hold INT_MIN's magnitude; any more digits
  // only confirm that the value saturates.
  constexpr long long LIMIT = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > LIMIT) magnitude = LIMIT;
  }
  if (negative) return static_cast<int>(-magnitude);
  return magnitude > INT_MAX ? INT_MAX : static_cast<int>(magnitude);
}

void PrintPortLine(int port) { printf("Using port number %d\n", port); }

int UsablePortArgument(const char* port_argument) {
  if (port_argument == nullptr) return 0;
  int value = ConvertPortArgument(port_argument);
  if (value >= 1 && value <= MAX_PORT_NUMBER) return value;
  printf("Incorrect command line. Port number expected\n");
  return 0;
}

uint16_t ChoosePort(const char* port_argument, const char* protocol_name) {
  if (int value = UsablePortArgument(port_argument); value != 0) {
    PrintPortLine(value);
    return htons(static_cast<uint16_t>(value));
  }
  const servent* entry = getservbyname("echo", protocol_name);
  if (entry == nullptr) {
    printf("The echo/%s protocol is not listed in the etc/services file\n",
           protocol_name);
    exit(1);
  }
  // The database keeps the port in network order in an int; only the low 16
  // bits are the port.
  uint16_t port = static_cast<uint16_t>(entry->s_port);
  printf("Using default port number %d\n", ntohs(port));
  return port;
}
