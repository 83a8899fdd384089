// Vestrel under a fast mixed stream of ICMP: echo requests (which the host
// answers), unreachables, headers with options, unknown types, datagrams over
// its 1024-byte buffer and random payloads. A second raw socket of the test,
// with room for everything, sees the same datagrams in the same order; the
// listener must report each of them once, as its bytes say, with at most one
// description behind, and go on.
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "icmp/icmp_describe.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/network.h"
#include "tests/support/soak.h"

namespace {

using namespace std::chrono_literals;

// Sent at once, then the listener is given time to catch up, so that its
// socket (which keeps the default receive buffer) never overflows.
constexpr int BURST = 32;

// One datagram of the mix, with the test's own IPv4 header (RFC 791): Linux
// fills in the total length and the header checksum.
std::string NextDatagram(std::mt19937& random) {
  auto below = [&](uint32_t n) { return random() % n; };
  std::string options;
  std::string message;
  const uint32_t kind = below(6);
  if (kind == 0 || kind == 1) {  // echo request, or an unreachable
    message = std::string(8 + below(100), '\0');
    message[0] = kind == 0 ? 8 : 3;
    message[1] = kind == 0 ? 0 : static_cast<char>(below(16));
  } else if (kind == 2) {  // options: no-operation bytes, one to ten words
    options = std::string(4 * (1 + below(10)), '\1');
    message = std::string(8 + below(64), '\0');
    message[0] = static_cast<char>(below(19));
  } else if (kind == 3) {  // a type no table knows
    message = std::string(8 + below(64), '\0');
    message[0] = static_cast<char>(19 + below(237));
    message[1] = static_cast<char>(below(256));
  } else if (kind == 4) {  // longer than the listener's buffer
    message = std::string(1025 + below(400), '\0');
    message[0] = static_cast<char>(below(256));
  } else {  // random bytes, checksum and all
    message = std::string(below(1200), '\0');
    for (char& byte : message) byte = static_cast<char>(below(256));
  }
  if (kind != 5 && message.size() >= 4) test::StampIcmpChecksum(message);
  // From the host itself (echo requests are answered) or from a
  // documentation address (RFC 5737) that has no route back.
  return test::Ipv4Datagram(below(2) ? "127.0.0.1" : "192.0.2.7", options,
                            message);
}

// The report line for a datagram of `size` bytes that the listener took in
// its 1024-byte buffer, as its documentation words it.
std::string ReportLine(const std::string& datagram, const std::string& sender) {
  const size_t taken = std::min<size_t>(datagram.size(), 1024);
  IcmpTypeAndCode read = ReadIcmpTypeAndCode(
      reinterpret_cast<const unsigned char*>(datagram.data()), taken);
  std::string start =
      "Received " + std::to_string(taken) + " bytes from " + sender + ". ";
  if (!read.present) return start + "Too short for an ICMP type and code\n";
  return start + "ICMP type " + std::to_string(read.type) + ", code " +
         std::to_string(read.code) + "\n";
}

class VestrelSoak : public test::NetworkTest {};

TEST_F(VestrelSoak, ReportsEveryDatagramOfAFastMixedStreamOnce) {
  const int total = test::SoakCount(20000, 500);
  test::ScopedFd observer(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  ASSERT_NE(observer.get(), -1);
  int room = 64 << 20;
  ASSERT_EQ(setsockopt(observer.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room,
                       sizeof room),
            0);
  test::ScopedFd sender(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  ASSERT_NE(sender.get(), -1);
  test::Program listener(Vestrel_PATH);
  ASSERT_TRUE(listener.WaitForOutput("ICMP socket assigned is "));

  std::mt19937 random(20240501);
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::string> observed;  // in the order they arrived
  size_t reported = 0;
  // Takes what the observer has (waiting `idle` for more), then waits until
  // the listener has reported as many.
  auto catch_up = [&](test::Duration idle) {
    while (std::optional<std::string> datagram =
               test::ReceiveDatagram(observer.get(), idle))
      observed.push_back(*datagram);
    for (; reported < observed.size(); ++reported)
      if (!listener.WaitForOutput("\nReceived ", 10s)) return false;
    return true;
  };
  for (int sent = 0; sent < total;) {
    for (int i = 0; i < BURST && sent < total; ++i, ++sent) {
      std::string datagram = NextDatagram(random);
      sendto(sender.get(), datagram.data(), datagram.size(), 0,
             reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    }
    ASSERT_TRUE(catch_up(0ms)) << "the listener fell behind at " << reported;
  }
  ASSERT_TRUE(catch_up(500ms)) << "the listener fell behind at " << reported;

  // Now the whole account, line by line: each datagram's report, as its
  // bytes say, and at most one indented description behind it.
  std::string output = listener.Output();
  output = output.substr(output.find("ICMP socket assigned is "));
  output = output.substr(output.find('\n') + 1);
  size_t at = 0;
  auto next_line = [&] {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size() - 1;
    std::string line = output.substr(at, end + 1 - at);
    at = end + 1;
    return line;
  };
  size_t described = 0;
  for (size_t i = 0; i < observed.size(); ++i) {
    char sender_text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, observed[i].data() + 12, sender_text,
              sizeof sender_text);
    ASSERT_EQ(next_line(), ReportLine(observed[i], sender_text))
        << "datagram " << i;
    if (output.compare(at, 2, "  ") == 0) {
      next_line();
      ++described;
    }
  }
  EXPECT_EQ(at, output.size()) << "more lines than datagrams";
  EXPECT_TRUE(listener.Running());
  EXPECT_EQ(listener.Errors(), "");
  test::Figure("Vestrel: " + std::to_string(total) +
               " crafted datagrams sent in bursts of " + std::to_string(BURST) +
               "; " + std::to_string(observed.size()) +
               " datagrams received (the host's answers included), each "
               "reported once as its bytes say; " +
               std::to_string(described) + " with a description");
}

}  // namespace
