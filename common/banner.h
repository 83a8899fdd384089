// The start-up banner of every server and of the ICMP listener.
#pragma once

#include <cstdio>

// Title line, credit line, empty line.
inline void PrintBanner(const char* title) {
  printf("%s\n", title);
  printf("Echo suite %s, IPv4 socket service tools\n", SUITE_VERSION);
  printf("\n");
}
