// Saldrin against senders that misbehave: ones that vanish before their echo,
// ones that never read, and floods beyond what its queue holds. The server
// goes on; every datagram it took is answered once, to its own sender.
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/support/icmp_packets.h"
#include "tests/support/network.h"
#include "tests/support/routes.h"
#include "tests/support/soak.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t PORT = 7500;

class SaldrinFaults : public test::NetworkTest {
 protected:
  void SetUp() override {
    test::NetworkTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Output in a file; flood runs print far more than a terminal holds.
    server_.emplace(Saldrin_PATH, test::WithArgs({std::to_string(PORT)}, true));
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
    // Room for every echo, so that what is missing was never taken.
    int room = 64 << 20;
    ASSERT_EQ(setsockopt(flooders.back().get(), SOL_SOCKET, SO_RCVBUFFORCE,
                         &room, sizeof room),
              0);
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
  // The server reported exactly the datagrams whose echoes came back.
  std::string reports = Reports();
  size_t reported = 0;
  for (const test::ScopedFd& flooder : flooders)
    reported += test::CountOf(reports, ReportFor(flooder.get()));
  EXPECT_EQ(reported, answered);
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
  test::Figure("Saldrin flood: " +
               std::to_string(FLOODERS * per_flooder) +
               " datagrams sent at once by " + std::to_string(FLOODERS) +
               " senders; " + std::to_string(answered) +
               " taken by the server, each reported and answered once");
}

// One datagram to 127.0.0.1:`port` whose IPv4 and UDP headers are the test's
// own, so that it can come from `source`:`source_port` as no socket sends.
void SendForged(const char* source, uint16_t source_port, uint16_t port) {
  const std::string payload = "forged";
  std::string udp(8, '\0');  // RFC 768; checksum 0: none computed
  udp[0] = static_cast<char>(source_port >> 8);
  udp[1] = static_cast<char>(source_port & 0xff);
  udp[2] = static_cast<char>(port >> 8);
  udp[3] = static_cast<char>(port & 0xff);
  udp[5] = static_cast<char>(udp.size() + payload.size());
  std::string datagram = test::Ipv4Datagram(source, "", udp + payload);
  datagram[9] = IPPROTO_UDP;
  test::ScopedFd raw(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  ASSERT_NE(raw.get(), -1) << strerror(errno);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(raw.get(), datagram.data(), datagram.size(), 0,
                   reinterpret_cast<sockaddr*>(&loopback), sizeof loopback),
            static_cast<ssize_t>(datagram.size()))
      << strerror(errno);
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
  std::optional<int> status = server_->Wait();
  ASSERT_TRUE(status.has_value()) << "still serving";
  EXPECT_EQ(test::ExitCode(*status), 1);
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

}  // namespace
