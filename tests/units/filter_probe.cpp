// Stands in for a program of the suite under its unit's sandbox
// (tests/units/unit-sandbox, which picks the unit by the name it is started
// as), to make the calls that no program of the suite makes. It waits for a
// line on its standard input, so that the test can look at it first; then it
// opens a local socket, which every kernel has and RestrictAddressFamilies=
// AF_INET refuses, prints "socket(AF_UNIX): RESULT" ("done" or the error's
// text), and calls mlock, which @system-service allows and the unit's
// "~@memlock" takes away again: the filter kills it there. Should the call
// return, it prints "mlock(): returned" and ends with status 0.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
  char line[16];
  if (read(0, line, sizeof line) <= 0) return 1;
  int local = socket(AF_UNIX, SOCK_DGRAM, 0);
  printf("socket(AF_UNIX): %s\n", local == -1 ? strerror(errno) : "done");
  fflush(stdout);
  mlock(line, sizeof line);
  printf("mlock(): returned\n");
  return 0;
}
