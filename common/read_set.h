// Which descriptors a read set for select() can hold.
#pragma once

#include <sys/select.h>

// select() watches only descriptors below FD_SETSIZE; FD_SET on a larger one
// writes past the end of the fd_set. Every select() user asks this first.
inline bool FitsInReadSet(int descriptor) {
  return descriptor >= 0 && descriptor < FD_SETSIZE;
}
