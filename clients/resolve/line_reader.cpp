#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "clients/resolve/echo_client.h"
#include "common/suite_constants.h"

LinePiece ReadLinePiece(FILE* input, char* buffer, int capacity) {
  int length = 0;
  for (;;) {
    int c = getc(input);
    if (c == EOF) {
      buffer[length] = '\0';
      return {length == 0 ? -1 : length, false};
    }
    if (c == '\n') {
      buffer[length] = '\0';
      return {length, true};
    }
    buffer[length++] = static_cast<char>(c);
    if (length == capacity - 1) break;
  }
  buffer[length] = '\0';
  // A full piece: if the line ends right here, take its line feed now, or the
  // next call would read it as an empty line and end the client.
  int next = getc(input);
  if (next == '\n') return {length, true};
  if (next != EOF) ungetc(next, input);
  return {length, false};
}

int NextLineToSend(char* buffer, int client_socket) {
  LinePiece piece = ReadLinePiece(stdin, buffer, ECHO_BUFFER_SIZE);
  if (piece.length == -1) {
    printf("gets() returned NULL\n");
    exit(1);
  }
  // The text ends at its first NUL, so a line that starts with one is empty.
  int length = static_cast<int>(strlen(buffer));
  if (length == 0) {
    NotePrinted(printf("Empty string entered, exiting.\n"));
    close(client_socket);
    // Replies lost on the way to stdout (a full disk) are no success.
    if (int output_error = OutputError(); output_error != 0) {
      errno = output_error;
      perror("write()");
      exit(1);
    }
    exit(0);
  }
  return length;
}
