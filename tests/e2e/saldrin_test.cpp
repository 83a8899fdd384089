// Saldrin run for real in the test's own network namespace, with test sockets
// as its clients.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/process_state.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t PORT = 7007;
constexpr const char* WAITING = "Waiting for incoming data\n";

std::string Banner() {
  return std::string("Echo server (UDP)\nEcho suite ") + SUITE_VERSION +
         ", IPv4 socket service tools\n\n";
}

// Everything Saldrin prints up to its first wait, on PORT.
std::string StartLines() {
  return Banner() + "UDP socket assigned is 3\nUsing port number " +
         std::to_string(PORT) + "\n" + WAITING;
}

std::string Report(uint16_t client_port) {
  return "Received a UDP echo request from 127.0.0.1 port " +
         std::to_string(client_port) + "\n";
}

// `size` bytes whose values run through 0..250, so that a cut datagram shows
// which end was kept.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class SaldrinTest : public test::NetworkTest {
 protected:
  // Saldrin on PORT, already waiting for its first datagram.
  test::Program& StartServer(bool interruptible = false) {
    test::StartOptions options;
    options.args = {std::to_string(PORT)};
    options.interruptible = interruptible;
    server_.emplace(Saldrin_PATH, std::move(options));
    EXPECT_TRUE(server_->WaitForOutput(StartLines())) << server_->Output();
    return *server_;
  }

  std::optional<test::Program> server_;
};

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
  EXPECT_EQ(test::ReceiveDatagram(client.get(), 5s, &sender_port),
            GetParam().echoed);
  EXPECT_EQ(sender_port, PORT);
  std::string expected =
      StartLines() + Report(test::LocalPort(client.get())) + WAITING;
  EXPECT_TRUE(server.WaitForOutput(WAITING)) << server.Output();
  EXPECT_EQ(server.Output(), expected);
  EXPECT_EQ(server.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, SaldrinEchoTest,
    ::testing::ValuesIn(std::vector<EchoCase>{
        {"SixBytes", "hello\n", "hello\n"},
        {"Empty", "", ""},
        {"AllByteValues", test::AllByteValues(), test::AllByteValues()},
        {"Exactly32767", Pattern(32767), Pattern(32767)},
        {"Cut32768", Pattern(32768), Pattern(32767)},
        {"CutLargest", Pattern(65507), Pattern(32767)},
    }),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(SaldrinTest, AnswersQueuedDatagramsInTheirOrder) {
  test::Program& server = StartServer();
  // Stopped, it cannot read the first datagram before the second has come.
  server.Signal(SIGSTOP);
  ASSERT_TRUE(test::WaitForProcessState(server.pid(), 'T'));
  test::ScopedFd client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "first"));
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "second"));
  server.Signal(SIGCONT);
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "first");
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "second");
  std::string report = Report(test::LocalPort(client.get()));
  EXPECT_TRUE(server.WaitForOutput(report + WAITING + report + WAITING))
      << server.Output();
  EXPECT_EQ(server.Output(),
            StartLines() + report + WAITING + report + WAITING);
}

TEST_F(SaldrinTest, AnswersEachSenderAtItsOwnPort) {
  test::Program& server = StartServer();
  test::ScopedFd first = test::BindUdp();
  test::ScopedFd second = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(first.get(), PORT, "from the first"));
  EXPECT_EQ(test::ReceiveDatagram(first.get()), "from the first");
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
  ASSERT_TRUE(test::WaitForProcessState(server.pid(), 'S'));
  server.Signal(SIGUSR1);
  ASSERT_TRUE(server.WaitForOutput(WAITING)) << server.Output();
  test::ScopedFd client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "still there"));
  EXPECT_EQ(test::ReceiveDatagram(client.get()), "still there");
  std::string report = Report(test::LocalPort(client.get()));
  EXPECT_TRUE(server.WaitForOutput(report + WAITING)) << server.Output();
  EXPECT_EQ(server.Output(), StartLines() + WAITING + report + WAITING);
  EXPECT_EQ(server.Errors(), "");
}

TEST_F(SaldrinTest, SocketBeyondTheReadSetIsRefusedBeforeTheLoop) {
  // Every descriptor below FD_SETSIZE taken, so the socket gets FD_SETSIZE.
  test::StartOptions options;
  options.args = {std::to_string(PORT)};
  options.in_child = [] {
    rlimit limit{2 * FD_SETSIZE, 2 * FD_SETSIZE};
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd = 3; fd < FD_SETSIZE; ++fd) dup2(0, fd);
  };
  test::Program server(Saldrin_PATH, std::move(options));
  std::optional<int> status = server.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(server.Output(), Banner() + "UDP socket assigned is " +
                                 std::to_string(FD_SETSIZE) +
                                 "\nUsing port number 7007\n");
  EXPECT_EQ(server.Errors(), "select(): Too many open files\n");
}

struct StartFailureCase {
  const char* label;
  std::vector<std::string> args;
  bool as_nobody;
  int udp_echo_port;  // in the services database; 0: no udp entry
  std::string output_after_banner;
  std::string errors;
};

void PrintTo(const StartFailureCase& row, std::ostream* out) {
  *out << row.label;
}

class SaldrinStartFailureTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(SaldrinStartFailureTest, ReportsAndEndsWithStatus1) {
  const StartFailureCase& row = GetParam();
  test::ReplaceSystemFile("/etc/services",
                          test::ServicesFile(7, row.udp_echo_port));
  test::StartOptions options;
  options.args = row.args;
  options.as_nobody = row.as_nobody;
  test::Program server(Saldrin_PATH, std::move(options));
  std::optional<int> status = server.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(server.Output(), Banner() + row.output_after_banner);
  EXPECT_EQ(server.Errors(), row.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaldrinStartFailureTest,
    ::testing::ValuesIn(std::vector<StartFailureCase>{
        {"UnprivilegedOnPort7",
         {},
         true,
         7,
         "UDP socket assigned is 3\nUsing default port number 7\n",
         "udp bind(): Permission denied\n"},
        {"NoUdpEntry",
         {},
         false,
         0,
         "UDP socket assigned is 3\n"
         "The echo/udp protocol is not listed in the etc/services file\n",
         ""},
        {"NoUdpEntryAndArgument0",
         {"0"},
         false,
         0,
         "UDP socket assigned is 3\n"
         "Incorrect command line. Port number expected\n"
         "The echo/udp protocol is not listed in the etc/services file\n",
         ""},
    }),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
