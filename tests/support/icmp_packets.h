// Building ICMP datagrams for a raw socket with IP_HDRINCL, for the tests
// that feed the ICMP listener.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace test {

// RFC 1071: the ones' complement of the ones' complement sum of 16-bit words.
inline uint16_t InternetChecksum(std::string_view bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t high = static_cast<unsigned char>(bytes[i]);
    uint32_t low =
        i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    sum += high << 8 | low;
  }
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Writes the checksum of an ICMP message (at least 4 bytes) into bytes 2 and
// 3, so that the host takes it as valid (and answers an echo request).
inline void StampIcmpChecksum(std::string& message) {
  message[2] = message[3] = 0;
  uint16_t checksum = InternetChecksum(message);
  message[2] = static_cast<char>(checksum >> 8);
  message[3] = static_cast<char>(checksum & 0xff);
}

// An IPv4 datagram (RFC 791) to 127.0.0.1 from `source`, its header carrying
// `options` (a multiple of 4 bytes). Total length and header checksum stay 0:
// with IP_HDRINCL Linux fills in both.
inline std::string Ipv4Datagram(const char* source, std::string_view options,
                                std::string_view payload) {
  std::string header(20, '\0');
  header[0] = static_cast<char>(0x40 | (20 + options.size()) / 4);
  header[8] = 64;  // time to live
  header[9] = IPPROTO_ICMP;
  in_addr source_address{};
  in_addr loopback{};
  inet_pton(AF_INET, source, &source_address);
  inet_pton(AF_INET, "127.0.0.1", &loopback);
  header.replace(12, 4, reinterpret_cast<const char*>(&source_address), 4);
  header.replace(16, 4, reinterpret_cast<const char*>(&loopback), 4);
  return header + std::string(options) + std::string(payload);
}

}  // namespace test
