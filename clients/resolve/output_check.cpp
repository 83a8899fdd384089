#include "clients/resolve/echo_client.h"

#include <cerrno>
#include <cstdio>

// The errno of the first write of stdout that failed, 0 while none has. Kept
// at once: the calls that follow a failed write overwrite errno.
static int first_output_error = 0;

void NotePrinted(int printed) {
  if (printed < 0 && first_output_error == 0) first_output_error = errno;
}

int OutputError() {
  // What is still buffered leaves only now; it may fail as well.
  NotePrinted(fflush(stdout));
  return first_output_error;
}
