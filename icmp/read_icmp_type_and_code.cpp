#include "icmp/icmp_describe.h"

// RFC 791: the IHL field counts 32-bit words, and a header without options
// has 5 of them.
constexpr size_t MIN_IPV4_HEADER_LENGTH = 20;
constexpr unsigned char IHL_MASK = 0x0f;

IcmpTypeAndCode ReadIcmpTypeAndCode(const unsigned char* datagram,
                                    size_t length) {
  if (length == 0) return {false, 0, 0};
  size_t header_length = (datagram[0] & IHL_MASK) * 4u;
  // Below 20 the bytes are no IPv4 header, so nothing says where an ICMP
  // header would begin; reading at the claimed length would pass bytes of the
  // IPv4 header itself off as a type and code. Linux drops such datagrams
  // before a raw socket sees them: only a test or a fuzzer brings them here.
  if (header_length < MIN_IPV4_HEADER_LENGTH) return {false, 0, 0};
  if (length < header_length + 2) return {false, 0, 0};
  return {true, datagram[header_length], datagram[header_length + 1]};
}
