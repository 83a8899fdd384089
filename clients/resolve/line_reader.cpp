#include "clients/resolve/echo_client.h"
#include "common/suite_constants.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

LinePiece ReadLinePiece(FILE* input, char* buffer, int capacity) {
  if (capacity < 2) abort();  // no room for a byte: the caller's error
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

int NextLineToSend(FILE* input, char* buffer) {
  LinePiece piece = ReadLinePiece(input, buffer, ECHO_BUFFER_SIZE);
  if (piece.length == -1) return END_OF_INPUT;
  // The text ends at its first NUL, so a line that starts with one is empty.
  return static_cast<int>(strlen(buffer));
}
