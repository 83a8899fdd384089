// Any byte stream as the clients' standard input, read piece by piece by
// ReadLinePiece through a FILE, as the clients read it. The pieces and the
// line feeds they report must give back the input exactly; a reported empty
// line must be a real one; nothing is written past the buffer. At the clients'
// buffer size, NextLineToSend must then give what a plain model of the lines
// gives: each line's text up to its first NUL, in pieces of at most 1023
// bytes, an empty text for a line that begins with a NUL or is a bare line
// feed, and END_OF_INPUT after the last.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "clients/resolve/echo_client.h"
#include "common/suite_constants.h"

namespace {

constexpr char GUARD = 0x5a;
constexpr size_t GUARD_BYTES = 16;

void Require(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the buffer: the clients' own for half the values,
  // else a tiny one, so that lines far longer than the buffer are cheap to
  // reach.
  const int capacity = data[0] < 128 ? ECHO_BUFFER_SIZE : 2 + data[0] % 30;
  const char* input = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  std::vector<char> stream(input, input + length);
  static char no_bytes[1];  // fmemopen wants a buffer even for no input
  FILE* file =
      fmemopen(stream.empty() ? no_bytes : stream.data(), stream.size(), "r");
  Require(file != nullptr);
  std::vector<char> buffer(static_cast<size_t>(capacity) + GUARD_BYTES, GUARD);

  size_t at = 0;  // how much of the input the pieces have given back
  // Every call but the last gives back at least one byte.
  for (size_t call = 0; call <= length + 1; ++call) {
    LinePiece piece = ReadLinePiece(file, buffer.data(), capacity);
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i)
      Require(buffer[i] == GUARD);
    if (piece.length == -1) {
      Require(!piece.ends_line);
      break;
    }
    const size_t taken = static_cast<size_t>(piece.length);
    Require(piece.length >= 0 && piece.length <= capacity - 1);
    Require(buffer[taken] == '\0');
    Require(at + taken <= length);
    Require(memcmp(buffer.data(), input + at, taken) == 0);
    at += taken;
    if (piece.ends_line) {
      Require(at < length && input[at] == '\n');
      // An empty piece ending a line must be an empty line of the input, not
      // the line feed of a line that filled the buffer before it.
      if (taken == 0) Require(at == 0 || input[at - 1] == '\n');
      ++at;
    } else {
      // Without its line end a piece is either the input's last bytes or a
      // full buffer with more of the same line behind it.
      Require(taken > 0);
      Require(at == length ||
              (piece.length == capacity - 1 && input[at] != '\n'));
    }
  }
  Require(at == length);
  // The end of the input stays the end.
  Require(ReadLinePiece(file, buffer.data(), capacity).length == -1);
  fclose(file);

  if (capacity != ECHO_BUFFER_SIZE) return 0;
  // The texts to send, from the input cut at its line feeds.
  std::vector<std::vector<char>> texts;
  for (size_t start = 0; start < length;) {
    const char* line = input + start;
    const char* line_end =
        static_cast<const char*>(memchr(line, '\n', length - start));
    const size_t line_length = line_end == nullptr
                                   ? length - start
                                   : static_cast<size_t>(line_end - line);
    const size_t text_length = strnlen(line, line_length);
    if (text_length == 0) texts.emplace_back();  // an empty line
    for (size_t from = 0; from < text_length; from += ECHO_BUFFER_SIZE - 1) {
      const size_t piece_length =
          std::min<size_t>(text_length - from, ECHO_BUFFER_SIZE - 1);
      texts.emplace_back(line + from, line + from + piece_length);
    }
    start += line_length + 1;
  }
  file =
      fmemopen(stream.empty() ? no_bytes : stream.data(), stream.size(), "r");
  Require(file != nullptr);
  LineReader reader{file};
  for (const std::vector<char>& text : texts) {
    Require(NextLineToSend(&reader, buffer.data()) ==
            static_cast<int>(text.size()));
    Require(std::equal(text.begin(), text.end(), buffer.begin()));
  }
  Require(NextLineToSend(&reader, buffer.data()) == END_OF_INPUT);
  Require(NextLineToSend(&reader, buffer.data()) == END_OF_INPUT);
  fclose(file);
  return 0;
}
