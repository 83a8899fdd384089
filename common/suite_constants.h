// The constants and start-up banner that every program of the suite shares,
// the ICMP listener included; header only, so it links nothing.
#pragma once

#include <cstdio>

#include <sys/select.h>

// Largest read of the TCP servers, the clients' reads and the ICMP listener's
// receive buffer.
inline constexpr int ECHO_BUFFER_SIZE = 1024;

// Title line, credit line, empty line: how every server and the ICMP listener
// start their output.
inline void PrintBanner(const char* title) {
  printf("%s\n", title);
  printf("Echo suite %s, IPv4 socket service tools\n", SUITE_VERSION);
  printf("\n");
}

// select() watches only descriptors below FD_SETSIZE; FD_SET on a larger one
// writes past the end of the fd_set. Every select() user asks this first.
inline bool FitsInReadSet(int descriptor) {
  return descriptor >= 0 && descriptor < FD_SETSIZE;
}
