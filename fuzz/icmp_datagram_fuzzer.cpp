// Any bytes of any length as a datagram that the raw socket delivered: where
// its type and code are read must agree with the IPv4 header's own length
// field, nothing past the datagram may be read (AddressSanitizer sees to that:
// the bytes sit in a buffer of exactly their size), and the description
// written for what was read must be one indented line or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "icmp/icmp_describe.h"

namespace {

void Require(bool condition) {
  if (!condition) abort();
}

// What DescribeIcmpMessage writes, caught by pointing stdout at memory for
// the one call.
void RequireOneLineOrNothing(uint8_t type, uint8_t code) {
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  Require(memory != nullptr);
  FILE* real_stdout = stdout;
  stdout = memory;
  DescribeIcmpMessage(type, code);
  stdout = real_stdout;
  fclose(memory);
  if (size > 0) {
    Require(size >= 3 && text[0] == ' ' && text[1] == ' ');
    Require(memchr(text, '\n', size) == text + size - 1);
    Require(memchr(text, '\0', size) == nullptr);
  }
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IcmpTypeAndCode read = ReadIcmpTypeAndCode(data, size);
  // RFC 791: IHL, the low four bits of the first byte, counts 32-bit words;
  // the ICMP header follows the IPv4 header.
  const size_t header_length = size == 0 ? 0 : (data[0] & 0x0f) * 4u;
  const bool fits = size > 0 && header_length >= 20 && size >= header_length + 2;
  Require(read.present == fits);
  if (!fits) return 0;
  Require(read.type == data[header_length]);
  Require(read.code == data[header_length + 1]);
  RequireOneLineOrNothing(read.type, read.code);
  return 0;
}
