// Saldrin against senders that misbehave: ones that vanish before their echo,
// ones that never read, and floods beyond what its queue holds. The server
// goes on; every datagram it took is answered once, to its own sender.
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/figures.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

class SaldrinFaults : public test::NetworkTest {
 protected:
  void SetUp() override {
    // Output in a file; flood runs print far more than a terminal holds.
    server_.emplace(Saldrin_PATH,
                    test::StartOptions{.args = {std::to_string(PORT)},
                                       .output_to_file = true});
    ASSERT_TRUE(test::WaitForUdpPort(PORT));
  }
  // Every report line so far: enough datagrams of a sender of its own push
  // the server's buffered lines out to the file first.
  std::string Reports() {
    test::ScopedFd flusher = test::BindUdp();
    for (int i = 0; i < 200; ++i) {
      test::SendDatagram(flusher.get(), PORT, "flush");
      test::ReceiveDatagram(flusher.get());
    }
    return server_->Output();
  }
  static std::string ReportFor(int socket_fd) {
    return "Received a UDP echo request from 127.0.0.1 port " +
           std::to_string(test::LocalPort(socket_fd)) + "\n";
  }
  std::optional<test::Program> server_;
};

TEST_F(SaldrinFaults, SendersThatVanishOrNeverReadLeaveTheOthersServed) {
  {
    test::ScopedFd vanishing = test::BindUdp();
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(test::SendDatagram(vanishing.get(), PORT, "gone soon"));
  }  // closed before its echoes arrive: they meet a closed port
  test::ScopedFd deaf = test::BindUdp();
  for (int i = 0; i < 2000; ++i)
    test::SendDatagram(deaf.get(), PORT, test::Pattern(i, 1000));

  test::ScopedFd good = test::BindUdp();
  for (int i = 0; i < 500; ++i) {
    const std::string datagram = test::Pattern(100000 + i, i % 1500);
    ASSERT_TRUE(test::SendDatagram(good.get(), PORT, datagram));
    std::optional<std::string> reply = test::ReceiveDatagram(good.get());
    ASSERT_TRUE(reply.has_value()) << "datagram " << i;
    ASSERT_TRUE(*reply == datagram) << "datagram " << i;
  }
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
  EXPECT_EQ(test::CountOf(Reports(), ReportFor(good.get())), 500u);
}

TEST_F(SaldrinFaults, AFloodIsAnsweredOnceForEveryDatagramItTook) {
  constexpr int FLOODERS = 4;
  const int per_flooder = test::SoakCount(5000, 500);
  std::vector<test::ScopedFd> flooders;
  for (int f = 0; f < FLOODERS; ++f) {
    flooders.push_back(test::BindUdp());
    // As much room as the host allows, so that many echoes come back.
    int room = 64 << 20;
    setsockopt(flooders.back().get(), SOL_SOCKET, SO_RCVBUF, &room,
               sizeof room);
    ASSERT_EQ(test::DroppedDatagrams(flooders.back().get()), 0);
  }
  std::vector<std::map<std::string, int>> sent(FLOODERS);
  for (int i = 0; i < per_flooder; ++i) {
    for (int f = 0; f < FLOODERS; ++f) {
      std::string datagram = test::Pattern(f * 1000000 + i, 100 + i % 1400);
      test::SendDatagram(flooders[f].get(), PORT, datagram);
      ++sent[f][datagram];
    }
  }
  size_t answered = 0;
  for (int f = 0; f < FLOODERS; ++f) {
    size_t from_this = 0;
    for (;;) {
      std::optional<std::string> reply =
          test::ReceiveDatagram(flooders[f].get(), 2s);
      if (!reply) break;
      auto found = sent[f].find(*reply);
      ASSERT_TRUE(found != sent[f].end() && found->second > 0)
          << "an echo that flooder " << f << " did not send, or twice";
      --found->second;
      ++from_this;
    }
    EXPECT_GT(from_this, 0u);
    answered += from_this;
  }
  // The server reported exactly the datagrams it answered: those whose
  // echoes came back, and those the kernel dropped at a flooder's full
  // receive buffer, which it counts for each socket.
  size_t dropped = 0;
  for (const test::ScopedFd& flooder : flooders)
    dropped += static_cast<size_t>(test::DroppedDatagrams(flooder.get()));
  std::string reports = Reports();
  size_t reported = 0;
  for (const test::ScopedFd& flooder : flooders)
    reported += test::CountOf(reports, ReportFor(flooder.get()));
  EXPECT_EQ(reported, answered + dropped);
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
  test::Figure("Saldrin flood: " + std::to_string(FLOODERS * per_flooder) +
               " datagrams sent at once by " + std::to_string(FLOODERS) +
               " senders; " + std::to_string(reported) +
               " taken by the server, each reported and answered once (" +
               std::to_string(answered) + " echoes read back, " +
               std::to_string(dropped) +
               " dropped at the senders' full "
               "receive buffers)");
}

// A UDP datagram to `destination`:`port` whose IPv4 and UDP headers are the
// test's own, so that it can come from `source`:`source_port` as no socket
// sends.
std::string ForgedDatagram(const char* source, uint16_t source_port,
                           uint16_t port, const char* destination) {
  const std::string payload = "forged";
  std::string udp(8, '\0');  // RFC 768; checksum 0: none computed
  udp[0] = static_cast<char>(source_port >> 8);
  udp[1] = static_cast<char>(source_port & 0xff);
  udp[2] = static_cast<char>(port >> 8);
  udp[3] = static_cast<char>(port & 0xff);
  udp[5] = static_cast<char>(udp.size() + payload.size());
  std::string datagram = test::Ipv4Datagram(source, "", udp + payload);
  datagram[9] = IPPROTO_UDP;
  inet_pton(AF_INET, destination, &datagram[16]);
  return datagram;
}

// One forged datagram to `destination` (one of the host's addresses), sent
// by way of loopback, which delivers it to the address in its header.
void SendForged(const char* source, uint16_t source_port, uint16_t port,
                const char* destination = "127.0.0.1") {
  ASSERT_EQ(test::SendWithOwnHeader(
                ForgedDatagram(source, source_port, port, destination)),
            "");
}

struct ForgedCase {
  const char* name;
  const char* source;
  uint16_t source_port;
  std::string report;
};

void PrintTo(const ForgedCase& row, std::ostream* out) { *out << row.name; }

class SaldrinForged : public SaldrinFaults,
                      public ::testing::WithParamInterface<ForgedCase> {};

// A failed echo ends the whole server, by design: one forged datagram from a
// sender that cannot be answered is enough, whoever sends it.
TEST_P(SaldrinForged, OneDatagramThatCannotBeAnsweredEndsTheServer) {
  const ForgedCase& row = GetParam();
  // As on a host with a real network, the broadcast address has a route: the
  // echo fails only for want of permission to broadcast.
  ASSERT_EQ(test::AddHostRouteOnLoopback("255.255.255.255"), "");
  test::ScopedFd good = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(good.get(), PORT, "before"));
  ASSERT_EQ(test::ReceiveDatagram(good.get()), "before");
  SendForged(row.source, row.source_port, PORT);
  EXPECT_TRUE(test::ExitedWith(server_->Wait(), 1));
  EXPECT_EQ(server_->Errors(), row.report);
  EXPECT_EQ(test::CountOf(server_->Output(),
                          std::string("Received a UDP echo request from ") +
                              row.source + " port " +
                              std::to_string(row.source_port) + "\n"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaldrinForged,
    ::testing::ValuesIn(std::vector<ForgedCase>{
        {"SourcePortZero", "127.0.0.1", 0, "sendto(): Invalid argument\n"},
        {"BroadcastSource", "255.255.255.255", 7,
         "sendto(): Permission denied\n"},
    }),
    [](const ::testing::TestParamInfo<ForgedCase>& row) {
      return std::string(row.param.name);
    });

struct UnanswerableCase {
  const char* name;
  const char* source;
  const char* destination;   // one of the host's addresses
  unsigned char route_type;  // of a route for 203.0.113.0/24; 0: none
  std::string report;
};

void PrintTo(const UnanswerableCase& row, std::ostream* out) {
  *out << row.name;
}

class SaldrinUnanswerable
    : public SaldrinFaults,
      public ::testing::WithParamInterface<UnanswerableCase> {};

// A source that the host cannot send to ends the server as every failed echo
// does; the route that leads nowhere gives the reason.
TEST_P(SaldrinUnanswerable, OneDatagramEndsTheServerWithTheRoutesReason) {
  const UnanswerableCase& row = GetParam();
  // The host's networks: loopback and 10.77.0.0/24, no default route.
  ASSERT_EQ(test::AddVethPair("echo0", "echo1", {"10.77.0.1/24"}), "");
  if (row.route_type != 0) {
    ASSERT_EQ(test::AddRouteToNowhere("203.0.113.0/24", row.route_type), "");
  }
  test::ScopedFd good = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(good.get(), PORT, "before"));
  ASSERT_EQ(test::ReceiveDatagram(good.get()), "before");
  SendForged(row.source, 4000, PORT, row.destination);
  EXPECT_TRUE(test::ExitedWith(server_->Wait(), 1));
  EXPECT_EQ(server_->Errors(), row.report);
  EXPECT_EQ(test::CountOf(server_->Output(),
                          std::string("Received a UDP echo request from ") +
                              row.source + " port 4000\n"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaldrinUnanswerable,
    ::testing::ValuesIn(std::vector<UnanswerableCase>{
        {"NoRouteBack", "203.0.113.5", "10.77.0.1", 0,
         "sendto(): Network is unreachable\n"},
        {"UnreachableRoute", "203.0.113.5", "10.77.0.1", RTN_UNREACHABLE,
         "sendto(): No route to host\n"},
        {"ProhibitRoute", "203.0.113.5", "10.77.0.1", RTN_PROHIBIT,
         "sendto(): Permission denied\n"},
        {"BlackholeRoute", "203.0.113.5", "10.77.0.1", RTN_BLACKHOLE,
         "sendto(): Invalid argument\n"},
        // An answer from 127.0.0.1 cannot leave loopback.
        {"LoopbackAddressFromOutside", "10.77.0.9", "127.0.0.1", 0,
         "sendto(): Invalid argument\n"},
    }),
    [](const ::testing::TestParamInfo<UnanswerableCase>& row) {
      return std::string(row.param.name);
    });

// The datagrams this network namespace's reverse-path filter has dropped
// (IPReversePathFilter in /proc/net/netstat); -1 if not listed.
long ReversePathDrops() {
  std::ifstream netstat("/proc/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    std::istringstream name_words(names), value_words(values);
    std::string name, value;
    while (name_words >> name && value_words >> value)
      if (name == "IPReversePathFilter") return std::stol(value);
  }
  return -1;
}

struct ReversePathCase {
  const char* name;
  const char* all;        // net.ipv4.conf.all.rp_filter
  const char* interface;  // net.ipv4.conf.echo0.rp_filter
  bool server_ends;
};

void PrintTo(const ReversePathCase& row, std::ostream* out) {
  *out << row.name;
}

class SaldrinReversePath
    : public SaldrinFaults,
      public ::testing::WithParamInterface<ReversePathCase> {};

// A datagram from beyond the host's networks, on a host without a default
// route, arriving from a network rather than forged on the host itself: the
// kernel's reverse-path filter (the higher of the two settings) decides
// whether it reaches the server, whose echo then ends it. Strict (1) and
// loose (2) alike drop a source that no route leads back to.
TEST_P(SaldrinReversePath, TheSettingDecidesWhetherTheDatagramEndsTheServer) {
  const ReversePathCase& row = GetParam();
  ASSERT_EQ(test::AddVethPair("echo0", "echo1", {"10.77.0.1/24"}), "");
  ASSERT_EQ(test::SetNetworkSetting("ipv4/conf/all/rp_filter", row.all), "");
  ASSERT_EQ(
      test::SetNetworkSetting("ipv4/conf/echo0/rp_filter", row.interface),
      "");
  test::ScopedFd good = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(good.get(), PORT, "before"));
  ASSERT_EQ(test::ReceiveDatagram(good.get()), "before");
  const long drops_before = ReversePathDrops();
  ASSERT_GE(drops_before, 0);
  ASSERT_EQ(test::SendFrameTo("echo0", "echo1",
                              ForgedDatagram("203.0.113.5", 4000, PORT,
                                             "10.77.0.1")),
            "");
  const std::string report =
      "Received a UDP echo request from 203.0.113.5 port 4000\n";
  if (row.server_ends) {
    EXPECT_TRUE(test::ExitedWith(server_->Wait(), 1));
    EXPECT_EQ(server_->Errors(), "sendto(): Network is unreachable\n");
    EXPECT_EQ(test::CountOf(server_->Output(), report), 1u);
    EXPECT_EQ(ReversePathDrops(), drops_before);
    return;
  }
  ASSERT_TRUE(test::PollUntil(
      [&] { return ReversePathDrops() == drops_before + 1; }));
  ASSERT_TRUE(test::SendDatagram(good.get(), PORT, "after"));
  EXPECT_EQ(test::ReceiveDatagram(good.get()), "after");
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
  EXPECT_EQ(test::CountOf(Reports(), report), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaldrinReversePath,
    ::testing::ValuesIn(std::vector<ReversePathCase>{
        {"Off", "0", "0", true},
        {"Strict", "0", "1", false},
        {"Loose", "0", "2", false},
        {"StrictForAllInterfaces", "1", "0", false},
        {"LooseForAllInterfaces", "2", "0", false},
    }),
    [](const ::testing::TestParamInfo<ReversePathCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
