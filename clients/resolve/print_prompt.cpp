/*
 * Prints the instructions through NotePrinted, so that OutputError can report a failed write.
 */
#include "clients/resolve/echo_client.h"

#include <cstdio>

void PrintPrompt() {
  NotePrinted(printf(
      "Enter text line, it will be transmitted to server.\n"
      " Enter empty line to exit.\n\n"));
}
