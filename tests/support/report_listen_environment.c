/* Preloaded into a program under test: at a normal exit, each process (a
 * forked child too) writes to its standard error one line naming the
 * LISTEN_ variables of its environment, "listen environment: none" when it
 * holds none, so that a test sees what a handed-over socket left behind. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

extern char** environ;

__attribute__((destructor)) static void ReportListenEnvironment(void) {
  char line[512] = "listen environment:";
  int found = 0;
  for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
    if (strncmp(*entry, "LISTEN_", 7) != 0) continue;
    strncat(line, " ", sizeof line - strlen(line) - 1);
    strncat(line, *entry, sizeof line - strlen(line) - 1);
    found = 1;
  }
  if (!found) strncat(line, " none", sizeof line - strlen(line) - 1);
  strncat(line, "\n", sizeof line - strlen(line) - 1);
  /* Whole, in one write: the processes share the standard error. */
  ssize_t written = write(2, line, strlen(line));
  (void)written;
}
