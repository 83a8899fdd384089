// The start-up step of every program, the ICMP listener included: standard
// descriptors that were closed at the start stay closed in effect.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

// Occupies each of descriptors 0, 1 and 2 that is closed with /dev/null, in
// the mode that makes every use of it fail with EBADF as on a closed one:
// write-only on 0, read-only on 1 and 2. Else the first socket would take
// the lowest free number, and the program would read its socket as its input
// or write its log into a connection. Read-write, as some daemons open it,
// would make a lost output look written. Called first in main, before
// anything is printed and before any socket exists. When /dev/null cannot be
// opened, reports "open()" and ends the process with 1 (the report is lost
// when descriptor 2 is the one that could not be occupied).
inline void OccupyClosedStandardDescriptors() {
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The ones below are open by now, so this is the lowest free number.
    int occupant = open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (occupant == -1) {
      perror("open()");
      exit(1);
    }
  }
}
