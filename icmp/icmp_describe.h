// What the ICMP listener makes of a received datagram: where its type and code
// are, and how they read in words. Pure functions, so that any bytes of any
// length can be fed to them in tests.
#pragma once

#include <cstddef>
#include <cstdint>

struct IcmpTypeAndCode {
  bool present;  // false: none where the IPv4 header places them
  uint8_t type;
  uint8_t code;
};

// The ICMP type and code of a datagram as a raw IPv4 socket delivers it,
// IPv4 header first: read right behind that header, whose length its IHL field
// gives in 32-bit words. Not present when `length` bytes end before the header
// length plus 2, or when the header claims fewer than the 20 bytes that every
// IPv4 header has. Reads nothing at or past `length`.
IcmpTypeAndCode ReadIcmpTypeAndCode(const unsigned char* datagram,
                                    size_t length);

// Writes one indented line that puts `type` and `code` into words to stdout,
// or nothing for a type without a text. Never fails.
void DescribeIcmpMessage(uint8_t type, uint8_t code);
