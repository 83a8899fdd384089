// Building IPv4 datagrams with the test's own header (ICMP ones above all)
// and sending them through a raw socket, for the tests that feed the ICMP
// listener or forge a sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// An ICMP message of `length` bytes (at least the 8 of its header), zeros
// behind the header, with a valid checksum so that the host answers an echo
// request.
inline std::string IcmpMessage(uint8_t type, uint8_t code, size_t length) {
  std::string message(length, '\0');
  message[0] = static_cast<char>(type);
  message[1] = static_cast<char>(code);
  StampIcmpChecksum(message);
  return message;
}

// Sends `bytes` to 127.0.0.1 through a raw socket of `protocol`; "" or why
// not.
inline std::string SendRawToLoopback(int protocol, std::string_view bytes) {
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (raw == -1) return std::string("raw socket: ") + strerror(errno);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ssize_t sent = sendto(raw, bytes.data(), bytes.size(), 0,
                        reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
  std::string error = sent == static_cast<ssize_t>(bytes.size())
                          ? ""
                          : std::string("sendto: ") + strerror(errno);
  close(raw);
  return error;
}

// Sends `datagram`, its IPv4 header included, to 127.0.0.1; "" or why not.
inline std::string SendWithOwnHeader(std::string_view datagram) {
  return SendRawToLoopback(IPPROTO_RAW, datagram);
}

// Sends the ICMP `message` to 127.0.0.1 behind the kernel's IPv4 header; ""
// or why not.
inline std::string SendIcmpToLoopback(std::string_view message) {
  return SendRawToLoopback(IPPROTO_ICMP, message);
}

}  // namespace test
