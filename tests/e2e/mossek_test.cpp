#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "tests/support/network.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::ConnectTcp;
using test::Program;
using test::ScopedFd;

constexpr uint16_t PORT = 7007;
const std::string BANNER =
    "Echo server (single client version)\n"
    "Echo suite " SUITE_VERSION ", IPv4 socket service tools\n\n";

class MossekTest : public test::NetworkTest {
 protected:
  // A server on PORT, ready to accept.
  std::unique_ptr<Program> StartServer(test::StartOptions options = {}) {
    if (options.args.empty()) options.args = {std::to_string(PORT)};
    auto server = std::make_unique<Program>(Mossek_PATH, options);
    EXPECT_TRUE(server->WaitForOutput("Using port number"));
    return server;
  }
};

std::string ConnectionLine(int socket, const ScopedFd& client) {
  return "Received a TCP connection on socket " + std::to_string(socket) +
         " from 127.0.0.1 port " + std::to_string(test::LocalPort(client.get())) +
         "\n";
}

TEST_F(MossekTest, StartsOnTheDefaultPortAndEchoesALine) {
  Program server(Mossek_PATH);
  ScopedFd client = ConnectTcp(7);
  ASSERT_NE(client.get(), -1);
  std::string connection_line = ConnectionLine(4, client);
  ASSERT_TRUE(test::SendBytes(client.get(), "hello\n"));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 6), "hello\n");
  client = ScopedFd();
  ASSERT_TRUE(server.WaitForOutput("The client broke the connection\n"));
  EXPECT_EQ(server.Output(), BANNER +
                                 "TCP socket assigned is 3\n"
                                 "Using default port number 7\n" +
                                 connection_line +
                                 "Received 6 bytes\n"
                                 "The client broke the connection\n");
  EXPECT_TRUE(server.Running());
}

TEST_F(MossekTest, EchoesEveryByteValueAndLargeWritesInBlocks) {
  auto server = StartServer();
  std::string large(5000, '\0');
  for (size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 % 251);
  for (const std::string& payload : {test::AllByteValues(), large}) {
    ScopedFd client = ConnectTcp(PORT);
    ASSERT_TRUE(test::SendBytes(client.get(), payload));
    EXPECT_EQ(test::ReceiveBytes(client.get(), payload.size()), payload);
    shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(test::WaitForEnd(client.get()));
    ASSERT_TRUE(server->WaitForOutput("The client broke the connection\n"));
  }
  // Every read is at most one buffer, and the reads add up to what was sent.
  std::string output = server->Output();
  size_t total = 0;
  for (size_t at = output.find("Received "); at != std::string::npos;
       at = output.find("Received ", at + 1)) {
    if (output.compare(at, 23, "Received a TCP connecti") == 0) continue;
    int count = std::stoi(output.substr(at + 9));
    EXPECT_LE(count, 1024);
    EXPECT_GT(count, 0);
    total += static_cast<size_t>(count);
  }
  EXPECT_EQ(total, 256u + 5000u);
}

TEST_F(MossekTest, ConnectAndCloseAndHalfClose) {
  auto server = StartServer();
  {
    ScopedFd silent = ConnectTcp(PORT);
    ASSERT_TRUE(server->WaitForOutput(ConnectionLine(4, silent)));
  }
  ASSERT_TRUE(server->WaitForOutput("The client broke the connection\n"));

  // Half-close: the echo of everything sent still comes, then the end.
  ScopedFd client = ConnectTcp(PORT);
  ASSERT_TRUE(test::SendBytes(client.get(), "half"));
  shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(test::ReceiveBytes(client.get(), 100), "half");
  EXPECT_TRUE(test::WaitForEnd(client.get()));
  ASSERT_TRUE(server->WaitForOutput(ConnectionLine(4, client) +
                                    "Received 4 bytes\n"
                                    "The client broke the connection\n"));
}

TEST_F(MossekTest, QueuesASecondClientUntilTheFirstHasGone) {
  auto server = StartServer();
  ScopedFd first = ConnectTcp(PORT);
  ASSERT_TRUE(server->WaitForOutput(ConnectionLine(4, first)));
  ScopedFd second = ConnectTcp(PORT);
  ASSERT_NE(second.get(), -1) << "the backlog takes the connection";
  ASSERT_TRUE(test::SendBytes(second.get(), "waiting"));
  EXPECT_EQ(test::ReceiveBytes(second.get(), 7, 300ms), "")
      << "nothing is echoed while the first client is served";
  ASSERT_TRUE(test::SendBytes(first.get(), "first"));
  EXPECT_EQ(test::ReceiveBytes(first.get(), 5), "first");
  first = ScopedFd();
  EXPECT_EQ(test::ReceiveBytes(second.get(), 7), "waiting");
  // The first connection was closed, so the second gets descriptor 4 again.
  EXPECT_TRUE(server->WaitForOutput("The client broke the connection\n" +
                                    ConnectionLine(4, second) +
                                    "Received 7 bytes\n"));
}

TEST_F(MossekTest, ResetByTheClientEndsTheServer) {
  auto server = StartServer();
  ScopedFd client = ConnectTcp(PORT);
  ASSERT_TRUE(server->WaitForOutput(ConnectionLine(4, client)));
  test::ResetConnection(client);
  auto status = server->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(server->Errors(), "recv(): Connection reset by peer\n");
}

TEST_F(MossekTest, SendToAGoneClientIsReportedNotKilledBySignal) {
  auto server = StartServer();
  ScopedFd busy = ConnectTcp(PORT);
  ASSERT_TRUE(server->WaitForOutput(ConnectionLine(4, busy)));
  // While the server is busy, a second client sends three blocks and leaves:
  // the first echo draws a reset, and a later send meets the closed socket.
  ScopedFd leaving = ConnectTcp(PORT);
  ASSERT_TRUE(test::SendBytes(leaving.get(), std::string(3000, 'x')));
  leaving = ScopedFd();
  busy = ScopedFd();
  auto status = server->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1) << "ended by a signal?";
  EXPECT_EQ(server->Errors(), "send(): Broken pipe\n");
}

struct StartFailure {
  const char* name;
  bool as_nobody;
  bool port_taken;
  std::string services;  // empty: the system's own
  std::vector<std::string> args;
  std::string out_after_banner;
  std::string err;
};

class MossekStartFailureTest
    : public MossekTest,
      public ::testing::WithParamInterface<StartFailure> {};

TEST_P(MossekStartFailureTest, ReportsAndEndsWithStatusOne) {
  const StartFailure& row = GetParam();
  if (!row.services.empty())
    test::ReplaceSystemFile("/etc/services", row.services);
  ScopedFd holder;
  if (row.port_taken) holder = test::ListenTcp(PORT);
  test::StartOptions options;
  options.args = row.args;
  options.as_nobody = row.as_nobody;
  Program server(Mossek_PATH, options);
  auto status = server.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(server.Output(), BANNER + row.out_after_banner);
  EXPECT_EQ(server.Errors(), row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MossekStartFailureTest,
    ::testing::Values(
        StartFailure{"PrivilegedPortAsNobody", true, false, "", {},
                     "TCP socket assigned is 3\nUsing default port number 7\n",
                     "tcp bind(): Permission denied\n"},
        StartFailure{"PortInUse", false, true, "", {"7007"},
                     "TCP socket assigned is 3\nUsing port number 7007\n",
                     "tcp bind(): Address already in use\n"},
        StartFailure{"NoEchoEntry", false, false, test::ServicesFile(0, 7),
                     {},
                     "TCP socket assigned is 3\n"
                     "The echo/tcp protocol is not listed in the "
                     "etc/services file\n",
                     ""},
        StartFailure{"RejectedArgumentAndNoEchoEntry", false, false,
                     test::ServicesFile(0, 0), {"65535", "ignored"},
                     "TCP socket assigned is 3\n"
                     "Incorrect command line. Port number expected\n"
                     "The echo/tcp protocol is not listed in the "
                     "etc/services file\n",
                     ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

TEST_F(MossekTest, FailedAcceptEndsTheServer) {
  test::StartOptions options;
  options.in_child = [] {
    // Room for the standard streams and the listening socket, not one more.
    rlimit descriptors{4, 4};
    setrlimit(RLIMIT_NOFILE, &descriptors);
    // The leak checker of a sanitizer build needs descriptors at the end too.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  };
  auto server = StartServer(options);
  ScopedFd client = ConnectTcp(PORT);
  auto status = server->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(server->Errors(), "accept(): Too many open files\n");
}

}  // namespace
