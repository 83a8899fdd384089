// Bytes for a test to send: patterns that show a byte lost, doubled, moved or
// delivered to the wrong peer in a comparison, and letters for input lines.
#pragma once

#include <cstdint>
#include <string>

namespace test {

// `length` bytes, the same for the same `seed`: each stretch of 256 holds
// every byte value once, in an order (j * a + b mod 256, a odd) that changes
// from stretch to stretch and from seed to seed. A shorter pattern of a seed
// is the start of a longer one.
inline std::string Pattern(uint32_t seed, size_t length) {
  std::string bytes(length, '\0');
  uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  uint32_t a = 1;
  uint32_t b = 0;
  for (size_t i = 0; i < length; ++i) {
    if (i % 256 == 0) {
      state = state * 1664525u + 1013904223u;
      a = (state >> 16) | 1;
      b = state >> 24;
    }
    bytes[i] = static_cast<char>((i % 256 * a + b) & 0xff);
  }
  return bytes;
}

// Every byte value 0..255 once, in order.
inline std::string AllByteValues() {
  std::string bytes;
  for (int value = 0; value < 256; ++value)
    bytes.push_back(static_cast<char>(value));
  return bytes;
}

// `length` lowercase letters running a to z and again: a line of input that
// holds no line feed and no NUL, and whose pieces show where they were cut.
inline std::string Letters(size_t length, size_t from = 0) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>('a' + (from + i) % 26);
  return text;
}

}  // namespace test
