// Vestrel under a fast mixed stream of ICMP: echo and timestamp requests
// (which the host answers), unreachables, redirects, headers with options,
// unknown types, bad checksums and datagrams over its 1024-byte buffer. A
// second raw socket of the test sees the same datagrams in the same order;
// the listener must report each of them once, as the test made it, with the
// description its page gives, and go on.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/figures.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
// Sent at once, then the listener is given time to catch up, so that its
// socket (which keeps the default receive buffer) never overflows.
constexpr int BURST = 32;
constexpr size_t LISTENER_BUFFER = 1024;

// The types and codes of the mix, with the line that Vestrel's page gives
// for each ("" where it prints none). The host's answers to echo and
// timestamp requests from 127.0.0.1 are rows too.
struct Kind {
  uint8_t type;
  uint8_t code;
  const char* description;
};

const std::vector<Kind> KINDS = {
    {8, 0, "  echo request"},
    {0, 0, "  echo reply"},
    {13, 0, "  timestamp request"},
    {14, 0, "  timestamp reply"},
    {3, 3, "  unreachable (port unreachable)"},
    {3, 1, "  unreachable (host unreachable)"},
    {3, 12, "  unreachable (bad tos for host)"},
    {3, 13, "  unreachable "},  // past the code table: the line ends blank
    {5, 1, "  redirect (host)"},
    {5, 9, "  redirect "},
    {4, 0, "  source quench"},
    {11, 1, "  time exceeded"},  // the code is not looked at
    {18, 0, "  address mask reply"},
    {1, 0, ""},   // unassigned
    {19, 0, ""},  // past the type table
    {200, 7, ""},
    {255, 255, ""},
};

// The row of `type` and `code`, or null when the mix has none.
const Kind* KindOf(uint8_t type, uint8_t code) {
  for (const Kind& kind : KINDS)
    if (kind.type == type && kind.code == code) return &kind;
  return nullptr;
}

// One datagram of the mix, as the test made it.
struct Crafted {
  std::string datagram;  // the test's own IPv4 header (RFC 791), then ICMP
  std::string source;
  size_t header_length;
  const Kind* kind;
};

Crafted NextDatagram(std::mt19937& random) {
  auto below = [&](uint32_t n) { return random() % n; };
  Crafted crafted;
  crafted.kind = &KINDS[below(KINDS.size())];
  // A header with no-operation options (one to ten words), now and then.
  std::string options =
      below(3) == 0 ? std::string(4 * (1 + below(10)), '\1') : "";
  crafted.header_length = 20 + options.size();
  // Mostly short; one in six longer than the listener's buffer.
  size_t length = below(6) == 0 ? 1025 + below(400) : 8 + below(100);
  std::string message(length, '\0');
  if (below(2) == 0)
    for (char& byte : message) byte = static_cast<char>(below(256));
  message[0] = static_cast<char>(crafted.kind->type);
  message[1] = static_cast<char>(crafted.kind->code);
  // Mostly a valid checksum, so that the host answers the requests; one in
  // six keeps whatever the checksum field holds, which the host drops but
  // raw sockets still get.
  if (below(6) != 0) test::StampIcmpChecksum(message);
  // From the host itself (its requests are answered) or from a documentation
  // address (RFC 5737) that has no route back.
  crafted.source = below(2) ? "127.0.0.1" : "192.0.2.7";
  crafted.datagram =
      test::Ipv4Datagram(crafted.source.c_str(), options, message);
  return crafted;
}

// The report line and the description line (or "") for a datagram of
// `length` bytes from `source` with this type and code.
std::vector<std::string> Expected(size_t length, const std::string& source,
                                  const Kind& kind) {
  std::vector<std::string> lines = {
      "Received " + std::to_string(std::min(length, LISTENER_BUFFER)) +
      " bytes from " + source + ". ICMP type " + std::to_string(kind.type) +
      ", code " + std::to_string(kind.code)};
  if (*kind.description != '\0') lines.push_back(kind.description);
  return lines;
}

std::string SourceOf(const std::string& datagram) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, datagram.data() + 12, text, sizeof text);
  return text;
}

class VestrelSoak : public test::NetworkTest {};

TEST_F(VestrelSoak, ReportsEveryDatagramOfAFastMixedStreamOnce) {
  const int total = test::SoakCount(20000, 500);
  test::ScopedFd observer(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  ASSERT_NE(observer.get(), -1);
  // As much room as the host allows: the observer is read after each burst,
  // and must not drop any of it (checked at the end).
  int room = 64 << 20;
  setsockopt(observer.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  test::ScopedFd sender(socket(AF_INET, SOCK_RAW, IPPROTO_RAW));
  ASSERT_NE(sender.get(), -1);
  test::Program listener(Vestrel_PATH);
  ASSERT_TRUE(listener.WaitForOutput("ICMP socket assigned is "));

  std::mt19937 random(20240501);
  const sockaddr_in destination = test::SocketAddress(0);
  std::vector<Crafted> crafted;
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
      crafted.push_back(NextDatagram(random));
      const std::string& datagram = crafted.back().datagram;
      sendto(sender.get(), datagram.data(), datagram.size(), 0,
             reinterpret_cast<const sockaddr*>(&destination),
             sizeof destination);
    }
    ASSERT_TRUE(catch_up(0ms)) << "the listener fell behind at " << reported;
  }
  ASSERT_TRUE(catch_up(500ms)) << "the listener fell behind at " << reported;

  // What the listener should have printed, datagram by datagram: for one
  // the test made, from what it made; for one of the host's answers, from
  // its header length and the type and code behind it, as the test reads
  // them.
  std::vector<std::string> expected;
  size_t next = 0;  // the next datagram the test made, in the order sent
  size_t answers = 0;
  for (size_t i = 0; i < observed.size(); ++i) {
    const std::string& datagram = observed[i];
    if (next < crafted.size() &&
        datagram.size() == crafted[next].datagram.size() &&
        SourceOf(datagram) == crafted[next].source &&
        datagram.compare(crafted[next].header_length, std::string::npos,
                         crafted[next].datagram,
                         crafted[next].header_length) == 0) {
      for (std::string& line :
           Expected(datagram.size(), crafted[next].source, *crafted[next].kind))
        expected.push_back(line);
      ++next;
      continue;
    }
    ASSERT_EQ(SourceOf(datagram), "127.0.0.1")
        << "datagram " << i << " is neither made by the test nor an answer";
    const size_t header_length =
        4 * (static_cast<unsigned char>(datagram[0]) & 0x0f);
    ASSERT_GE(datagram.size(), header_length + 2);
    const Kind* kind =
        KindOf(static_cast<uint8_t>(datagram[header_length]),
               static_cast<uint8_t>(datagram[header_length + 1]));
    ASSERT_NE(kind, nullptr) << "an answer of a type the mix does not have";
    for (std::string& line : Expected(datagram.size(), "127.0.0.1", *kind))
      expected.push_back(line);
    ++answers;
  }
  ASSERT_EQ(test::DroppedDatagrams(observer.get()), 0)
      << "the observer's buffer overflowed: a smaller BURST would fit";
  EXPECT_EQ(next, crafted.size()) << "datagrams the observer never saw";

  std::string output = listener.Output();
  output = output.substr(output.find("ICMP socket assigned is "));
  std::vector<std::string> printed =
      test::SplitLines(output.substr(output.find('\n') + 1));
  ASSERT_EQ(printed.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_EQ(printed[i], expected[i]) << "line " << i;
  EXPECT_TRUE(listener.Running());
  EXPECT_EQ(listener.Errors(), "");
  test::Figure("Vestrel: " + std::to_string(total) +
               " crafted datagrams sent in bursts of " + std::to_string(BURST) +
               "; " + std::to_string(observed.size()) +
               " datagrams received (" + std::to_string(answers) +
               " of them the host's answers), each reported once with its "
               "type, code and description");
}

}  // namespace
