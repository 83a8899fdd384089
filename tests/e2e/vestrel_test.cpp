#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

// Started with the standard streams alone, Vestrel gets descriptor 3.
const std::string STARTED = test::VESTREL_BANNER + test::SocketLine("ICMP", 3);

// Sends an ICMP message (see test::IcmpMessage) from 192.0.2.7 (RFC 5737),
// which has no route here, behind a header with `options`; "" or why it
// could not.
std::string SendFromDocumentationAddress(const std::string& options,
                                         uint8_t type, uint8_t code,
                                         size_t length) {
  return test::SendWithOwnHeader(test::Ipv4Datagram(
      "192.0.2.7", options, test::IcmpMessage(type, code, length)));
}

// Starts Vestrel and waits until its raw socket is open, so that it sees
// everything sent from then on.
class VestrelTest : public test::NetworkTest {
 protected:
  void Start(test::StartOptions options = {}) {
    vestrel_.emplace(Vestrel_PATH, std::move(options));
    ASSERT_TRUE(vestrel_->WaitForOutput(STARTED)) << vestrel_->Output();
  }
  std::optional<test::Program> vestrel_;
};

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const ArgumentsCase& row, std::ostream* out) { *out << row.name; }

class ArgumentsTest : public VestrelTest,
                      public ::testing::WithParamInterface<ArgumentsCase> {};

TEST_P(ArgumentsTest, ReportsAnEchoRequestOverLoopbackAndItsReply) {
  Start({.args = GetParam().args});
  ASSERT_EQ(test::SendIcmpToLoopback(test::IcmpMessage(8, 0, 64)), "");
  ASSERT_TRUE(vestrel_->WaitForOutput("  echo reply\n")) << vestrel_->Output();
  EXPECT_EQ(vestrel_->Output(),
            STARTED +
                "Received 84 bytes from 127.0.0.1. ICMP type 8, code 0\n"
                "  echo request\n"
                "Received 84 bytes from 127.0.0.1. ICMP type 0, code 0\n"
                "  echo reply\n");
  EXPECT_EQ(vestrel_->Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Ignored, ArgumentsTest,
                         ::testing::ValuesIn(std::vector<ArgumentsCase>{
                             {"None", {}},
                             {"APort", {"7"}},
                             {"Several", {"-h", "127.0.0.1", "extra"}},
                         }),
                         [](const auto& row) {
                           return std::string(row.param.name);
                         });

TEST_F(VestrelTest, ReportsThePortUnreachableOfAClosedUdpPort) {
  Start();
  test::ScopedFd udp = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(udp.get(), 9, "x"));  // nothing serves 9
  // IPv4 and ICMP headers, then the offending IPv4 and UDP headers and byte.
  ASSERT_TRUE(vestrel_->WaitForOutput("(port unreachable)\n"))
      << vestrel_->Output();
  EXPECT_EQ(vestrel_->Output(),
            STARTED +
                "Received 57 bytes from 127.0.0.1. ICMP type 3, code 3\n"
                "  unreachable (port unreachable)\n");
}

struct CraftedCase {
  const char* name;
  std::string options;
  uint8_t type;
  uint8_t code;
  size_t icmp_length;
  std::string report;
};

// How a row shows in test names and failures.
void PrintTo(const CraftedCase& row, std::ostream* out) { *out << row.name; }

class CraftedDatagramTest : public VestrelTest,
                            public ::testing::WithParamInterface<CraftedCase> {
};

// 192.0.2.7 (RFC 5737) has no route here, so the host's answers to these
// go nowhere and only the datagrams sent show.
TEST_P(CraftedDatagramTest, ReportsTypeAndCodeBehindTheHeader) {
  const CraftedCase& row = GetParam();
  Start();
  ASSERT_EQ(SendFromDocumentationAddress(row.options, row.type, row.code,
                                         row.icmp_length),
            "");
  ASSERT_TRUE(vestrel_->WaitForOutput(row.report)) << vestrel_->Output();
  EXPECT_EQ(vestrel_->Output(), STARTED + row.report);
}

// No-operation option bytes (RFC 791 option type 1): read at offset 20 they
// would pass for type 1, code 1.
const std::string NOPS_4(4, '\x01');
const std::string NOPS_40(40, '\x01');

INSTANTIATE_TEST_SUITE_P(
    Table, CraftedDatagramTest,
    ::testing::ValuesIn(std::vector<CraftedCase>{
        {"FromADocumentationAddress", "", 8, 0, 64,
         "Received 84 bytes from 192.0.2.7. ICMP type 8, code 0\n"
         "  echo request\n"},
        {"HeaderWithOptions", NOPS_4, 3, 3, 64,
         "Received 88 bytes from 192.0.2.7. ICMP type 3, code 3\n"
         "  unreachable (port unreachable)\n"},
        {"LongestHeader", NOPS_40, 11, 0, 64,
         "Received 124 bytes from 192.0.2.7. ICMP type 11, code 0\n"
         "  time exceeded\n"},
        {"LongerThanTheBuffer", "", 0, 0, 1480,
         "Received 1024 bytes from 192.0.2.7. ICMP type 0, code 0\n"
         "  echo reply\n"},
        {"TypeWithoutText", "", 19, 0, 64,
         "Received 84 bytes from 192.0.2.7. ICMP type 19, code 0\n"},
    }),
    [](const ::testing::TestParamInfo<CraftedCase>& row) {
      return std::string(row.param.name);
    });

// Linux drops ICMP messages under 8 bytes before any raw socket sees them, so
// a preloaded recvfrom cuts a real datagram short instead.
test::StartOptions WithCutReceive(const std::string& setting) {
  return {.preload = CUT_RECEIVE_PATH,
          .environment = {"CUT_RECEIVE=" + setting}};
}

TEST_F(VestrelTest, ReportsADatagramTooShortAfterALongerOne) {
  Start(WithCutReceive("2 21"));
  ASSERT_EQ(SendFromDocumentationAddress("", 8, 0, 64), "");
  ASSERT_TRUE(vestrel_->WaitForOutput("  echo request\n"));
  // Vestrel gets only the first 21 bytes of this one, so offsets 20 and 21 of
  // its buffer still hold the echo request's type and code; then one more to
  // show that nothing else was printed in between.
  ASSERT_EQ(SendFromDocumentationAddress("", 13, 0, 20), "");
  ASSERT_EQ(SendFromDocumentationAddress("", 0, 0, 64), "");
  ASSERT_TRUE(vestrel_->WaitForOutput("  echo reply\n")) << vestrel_->Output();
  EXPECT_EQ(vestrel_->Output(),
            STARTED +
                "Received 84 bytes from 192.0.2.7. ICMP type 8, code 0\n"
                "  echo request\n"
                "Received 21 bytes from 192.0.2.7. Too short for an ICMP type "
                "and code\n"
                "Received 84 bytes from 192.0.2.7. ICMP type 0, code 0\n"
                "  echo reply\n");
}

TEST_F(VestrelTest, FailedReceiveEndsWithStatus255) {
  Start(WithCutReceive("1 fail"));
  ASSERT_EQ(SendFromDocumentationAddress("", 8, 0, 64), "");
  EXPECT_TRUE(test::ExitedWith(vestrel_->Wait(), 255));
  EXPECT_EQ(vestrel_->Output(), STARTED);
  EXPECT_EQ(vestrel_->Errors(), "recvfrom: Input/output error\n");
}

TEST_F(VestrelTest, InterruptedWaitEndsWithStatus1AndNoMessage) {
  Start({.interruptible = true});
  ASSERT_TRUE(test::WaitUntilInSelect(vestrel_->pid()));
  vestrel_->Signal(SIGUSR1);
  EXPECT_TRUE(test::ExitedWith(vestrel_->Wait(), 1));
  EXPECT_EQ(vestrel_->Output(), STARTED);
  EXPECT_EQ(vestrel_->Errors(), "");
}

TEST_F(VestrelTest, WithoutRawSocketRightsPrintsBannerAndEndsWithStatus1) {
  test::Program vestrel(Vestrel_PATH, {.unprivileged = true});
  EXPECT_TRUE(test::ExitedWith(vestrel.Wait(), 1));
  EXPECT_EQ(vestrel.Output(), test::VESTREL_BANNER);
  EXPECT_EQ(vestrel.Errors(), "ICMP socket(): Operation not permitted\n");
}

}  // namespace
