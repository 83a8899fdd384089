// Saldrin run for real in the test's own network namespace, with test sockets
// as its clients.
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

// The server prints this line before each wait, so it both closes the start lines and marks a
// datagram as fully dealt with.
constexpr const char* WAITING = "Waiting for incoming data\n";

// Everything Saldrin prints up to its first wait, on PORT.
std::string StartLines() {
  // The socket is number 3 because 0, 1 and 2 are taken by the standard streams.
  return test::SALDRIN_BANNER + test::SocketLine("UDP", 3) +
         test::PortLine(PORT) + WAITING;
}

std::string Report(uint16_t client_port) {
  return "Received a UDP echo request from 127.0.0.1 port " +
         std::to_string(client_port) + "\n";
}

class SaldrinTest : public test::NetworkTest {
 protected:
  // Saldrin on PORT, already waiting for its first datagram.
  test::Program& StartServer(bool interruptible = false) {
    // Kept in the fixture, the program outlives this call, and the returned reference stays good
    // until the test ends or starts another server.
    server_.emplace(Saldrin_PATH,
                    test::StartOptions{.args = {std::to_string(PORT)},
                                       .interruptible = interruptible});
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
    // reference cannot do.
    EXPECT_TRUE(server_->WaitForOutput(StartLines())) << server_->Output();
    return *server_;
  }

  std::optional<test::Program> server_;
};

// `sent` and `echoed` differ only in the rows whose datagram is cut.
struct EchoCase {
  const char* label;
  std::string sent;
  std::string echoed;
};

// Rows show up by their label in test listings.
void PrintTo(const EchoCase& row, std::ostream* out) { *out << row.label; }

class SaldrinEchoTest : public SaldrinTest,
                        public ::testing::WithParamInterface<EchoCase> {};

TEST_P(SaldrinEchoTest, AnswersWithTheSameBytesBetweenWaitingLines) {
  test::Program& server = StartServer();
  test::ScopedFd client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, GetParam().sent));
  uint16_t sender_port = 0;
  // An empty echo is a string of length 0, while no echo at all is nullopt, so the "Empty" row
  // still proves that an answer came.
  EXPECT_EQ(test::ReceiveDatagram(client.get(), 5s, &sender_port),
            GetParam().echoed);
  EXPECT_EQ(sender_port, PORT);
  std::string expected =
      StartLines() + Report(test::LocalPort(client.get())) + WAITING;
  // The echo can arrive before the next waiting line is printed; comparing the output without this
  // wait would be a race.
  EXPECT_TRUE(server.WaitForOutput(WAITING)) << server.Output();
  EXPECT_EQ(server.Output(), expected);
  EXPECT_EQ(server.Errors(), "");
}

// The lengths lie around the limit of 32767 bytes: exactly at it, one above, and 65507, the most a
// UDP datagram over IPv4 carries (65535 less 20 bytes of IP header and 8 of UDP header). Both
// longer ones come back as their first 32767 bytes.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, SaldrinEchoTest,
    ::testing::ValuesIn(std::vector<EchoCase>{
        {"SixBytes", "hello\n", "hello\n"},
        {"Empty", "", ""},
        {"AllByteValues", test::AllByteValues(), test::AllByteValues()},
        // A cut datagram shows which end was kept.
        {"Exactly32767", test::Pattern(1, 32767), test::Pattern(1, 32767)},
        {"Cut32768", test::Pattern(1, 32768), test::Pattern(1, 32767)},
        {"CutLargest", test::Pattern(1, 65507), test::Pattern(1, 32767)},
    }),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(SaldrinTest, AnswersQueuedDatagramsInTheirOrder) {
  test::Program& server = StartServer();
  // Stopped, it cannot read the first datagram before the second has come.
  server.Signal(SIGSTOP);
  // Sending SIGSTOP does not wait for it to take effect, so the datagrams go out only once the
  // process is seen stopped.
  ASSERT_TRUE(test::WaitUntilStopped(server.pid()));
  test::ScopedFd client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "first"));
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "second"));
  server.Signal(SIGCONT);
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "first");
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "second");
  std::string report = Report(test::LocalPort(client.get()));
  EXPECT_TRUE(server.WaitForOutput(report + WAITING + report + WAITING))
      << server.Output();
  // One waiting line follows each report and no more: being stopped and continued must not show up
  // as an interrupted wait.
  EXPECT_EQ(server.Output(),
            StartLines() + report + WAITING + report + WAITING);
}

TEST_F(SaldrinTest, AnswersEachSenderAtItsOwnPort) {
  test::Program& server = StartServer();
  test::ScopedFd first = test::BindUdp();
  test::ScopedFd second = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(first.get(), PORT, "from the first"));
  EXPECT_EQ(test::ReceiveDatagram(first.get()), "from the first");
  // Sent only after the first echo is in, which fixes the order of the two reports compared below.
  ASSERT_TRUE(test::SendDatagram(second.get(), PORT, "from the second"));
  EXPECT_EQ(test::ReceiveDatagram(second.get()), "from the second");
  // Neither got the other's echo.
  EXPECT_EQ(test::ReceiveDatagram(first.get(), 0ms), std::nullopt);
  EXPECT_EQ(test::ReceiveDatagram(second.get(), 0ms), std::nullopt);
  std::string reports = Report(test::LocalPort(first.get())) + WAITING +
                        Report(test::LocalPort(second.get())) + WAITING;
  EXPECT_TRUE(server.WaitForOutput(reports)) << server.Output();
  EXPECT_EQ(server.Output(), StartLines() + reports);
}

TEST_F(SaldrinTest, InterruptedWaitPrintsItsLineAgainAndServesOn) {
  test::Program& server = StartServer(/*interruptible=*/true);
  // The waiting line is printed before the wait begins, so having seen it is not enough: a signal
  // sent too early would interrupt nothing.
  ASSERT_TRUE(test::WaitUntilInSelect(server.pid()));
  server.Signal(SIGUSR1);
  // Waiting for the repeated line before sending keeps it ahead of the client's report in the
  // output.
  ASSERT_TRUE(server.WaitForOutput(WAITING)) << server.Output();
  test::ScopedFd client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "still there"));
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "still there");
  std::string report = Report(test::LocalPort(client.get()));
  EXPECT_TRUE(server.WaitForOutput(report + WAITING)) << server.Output();
  // Two waiting lines in a row: the one that ends the start lines, then the one printed after the
  // signal.
  EXPECT_EQ(server.Output(), StartLines() + WAITING + report + WAITING);
  EXPECT_EQ(server.Errors(), "");
}

struct AnsweredFromCase {
  const char* label;
  const char* client;         // the test socket's own address
  const char* asked;          // where its datagram goes
  const char* answered_from;  // where the echo must come from
};

void PrintTo(const AnsweredFromCase& row, std::ostream* out) {
  *out << row.label;
}

class SaldrinAnsweredFromTest
    : public SaldrinTest,
      public ::testing::WithParamInterface<AnsweredFromCase> {};

// The kernel alone would answer from 127.0.0.1 and 10.77.0.1, the primary
// addresses, and a client that asked another would drop the echo.
TEST_P(SaldrinAnsweredFromTest, AnswersFromTheAddressTheDatagramReached) {
  const AnsweredFromCase& row = GetParam();
  ASSERT_EQ(
      test::AddVethPair("echo0", "echo1", {"10.77.0.1/24", "10.77.0.2/24"}),
      "");
  test::Program& server = StartServer();
  test::ScopedFd client = test::BindUdp(0, row.client);
  ASSERT_NE(client.get(), -1);
  int enable = 1;
  ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_BROADCAST, &enable,
                       sizeof enable),
            0);
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "hello", row.asked));
  uint16_t sender_port = 0;
  std::string sender_address;
  EXPECT_EQ(
      test::ReceiveDatagram(client.get(), 5s, &sender_port, &sender_address),
      "hello");
  EXPECT_EQ(sender_address, row.answered_from);
  EXPECT_EQ(sender_port, PORT);
  std::string report = std::string("Received a UDP echo request from ") +
                       row.client + " port " +
                       std::to_string(test::LocalPort(client.get())) + "\n";
  EXPECT_TRUE(server.WaitForOutput(report + WAITING)) << server.Output();
  EXPECT_EQ(server.Output(), StartLines() + report + WAITING);
  EXPECT_EQ(server.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, SaldrinAnsweredFromTest,
    ::testing::ValuesIn(std::vector<AnsweredFromCase>{
        {"SecondLoopbackAddress", "127.0.0.1", "127.0.0.2", "127.0.0.2"},
        {"SecondaryOfAnInterface", "10.77.0.1", "10.77.0.2", "10.77.0.2"},
        // A broadcast address is no source: the echo comes from the
        // interface's own address, the primary.
        {"BroadcastOfTheSubnet", "10.77.0.2", "10.77.0.255", "10.77.0.1"},
    }),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
