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

// Reads up to and with the line feed that ends the current line.
static void SkipRestOfLine(FILE* input) {
  for (int c = getc(input); c != EOF && c != '\n'; c = getc(input)) {
  }
}

int NextLineToSend(LineReader* reader, char* buffer) {
  for (;;) {
    LinePiece piece = ReadLinePiece(reader->input, buffer, ECHO_BUFFER_SIZE);
    if (piece.length == -1) {
      reader->line_continues = false;
      return END_OF_INPUT;
    }
    const bool continued = reader->line_continues;
    const int text_length = static_cast<int>(strlen(buffer));
    const bool nul_found = text_length < piece.length;
    reader->line_continues = !piece.ends_line && !nul_found;
    if (nul_found && !piece.ends_line) SkipRestOfLine(reader->input);
    // A later piece that begins with a NUL adds nothing: its line's text was
    // all in the pieces before it, so the text to send is the next line's.
    if (continued && text_length == 0) continue;
    return text_length;
  }
}
