/*
 * Runs the Mossek echo server as a process of its own and checks, through TCP clients, what it
 * echoes, what it prints and how it ends. Most tests get a server from StartServer, which returns
 * after waiting for its port line, then drive clients and match the output against the line that
 * Accepted builds. The server takes one client at a time, so the order in which clients connect
 * and close decides whom it serves next. Assigning an empty ScopedFd to a client is how a test
 * closes it midway.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::ConnectTcp;
using test::PORT;
using test::Program;
using test::ScopedFd;

class MossekTest : public test::NetworkTest {
 protected:
  // A server on PORT, ready to accept.
  std::unique_ptr<Program> StartServer(test::StartOptions options = {}) {
    if (options.args.empty()) options.args = {std::to_string(PORT)};
    auto server = std::make_unique<Program>(Mossek_PATH, options);
    // A gtest ASSERT needs a function returning void, so a failure here is only recorded and the
    // calling test goes on with the server.
    EXPECT_TRUE(server->WaitForOutput(test::PortLine(PORT)));
    return server;
  }
};

// The line names the client's own port, read from its socket, so build it while the client is
// still open.
std::string Accepted(const ScopedFd& client) {
  // Each finished connection is closed, so every client gets socket 4.
  return test::AcceptedLine(4, test::LocalPort(client.get()));
}

TEST_F(MossekTest, StartsOnTheDefaultPortAndEchoesALine) {
  Program server(Mossek_PATH);
  ScopedFd client = ConnectTcp(7);
  ASSERT_NE(client.get(), -1);
  std::string connection_line = Accepted(client);
  ASSERT_TRUE(test::SendBytes(client.get(), "hello\n"));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 6), "hello\n");
  client = ScopedFd();
  // The closing line is the last one expected, so waiting for it makes the exact comparison below
  // see the whole output.
  ASSERT_TRUE(server.WaitForOutput("The client broke the connection\n"));
  EXPECT_EQ(server.Output(), test::MOSSEK_BANNER + test::SocketLine("TCP", 3) +
                                 test::DefaultPortLine(7) + connection_line +
                                 "Received 6 bytes\n"
                                 "The client broke the connection\n");
  EXPECT_TRUE(server.Running());
}

TEST_F(MossekTest, EchoesEveryByteValueAndLargeWritesInBlocks) {
  auto server = StartServer();
  const std::string large = test::Pattern(1, 5000);
  for (const std::string& payload : {test::AllByteValues(), large}) {
    ScopedFd client = ConnectTcp();
    ASSERT_TRUE(test::SendBytes(client.get(), payload));
    EXPECT_EQ(test::ReceiveBytes(client.get(), payload.size()), payload);
    shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(test::WaitForEnd(client.get()));
    ASSERT_TRUE(server->WaitForOutput("The client broke the connection\n"));
  }
  // Every read is at most one buffer, and the reads add up to what was sent.
  size_t total = 0;
  for (const std::string& line :
       test::LinesStartingWith(server->Output(), "Received ")) {
    // These lines share the prefix but carry no number, and std::stoi would throw on them. In the
    // others the count starts at index 9, the length of "Received ".
    if (line.starts_with("Received a TCP connection")) continue;
    int count = std::stoi(line.substr(9));
    EXPECT_LE(count, 1024);
    EXPECT_GT(count, 0);
    total += static_cast<size_t>(count);
  }
  EXPECT_EQ(total, 256u + 5000u);
}

TEST_F(MossekTest, ConnectAndCloseAndHalfClose) {
  auto server = StartServer();
  {
    // This client closes at the end of the block without having sent a byte.
    ScopedFd silent = ConnectTcp();
    ASSERT_TRUE(server->WaitForOutput(Accepted(silent)));
  }
  ASSERT_TRUE(server->WaitForOutput("The client broke the connection\n"));

  // Half-close: the echo of everything sent still comes, then the end.
  ScopedFd client = ConnectTcp();
  ASSERT_TRUE(test::SendBytes(client.get(), "half"));
  shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(test::ReceiveBytes(client.get(), 100), "half");
  EXPECT_TRUE(test::WaitForEnd(client.get()));
  ASSERT_TRUE(server->WaitForOutput(Accepted(client) +
                                    "Received 4 bytes\n"
                                    "The client broke the connection\n"));
}

TEST_F(MossekTest, QueuesASecondClientUntilTheFirstHasGone) {
  auto server = StartServer();
  ScopedFd first = ConnectTcp();
  ASSERT_TRUE(server->WaitForOutput(Accepted(first)));
  ScopedFd second = ConnectTcp();
  ASSERT_NE(second.get(), -1) << "the backlog takes the connection";
  ASSERT_TRUE(test::SendBytes(second.get(), "waiting"));
  EXPECT_EQ(test::ReceiveBytes(second.get(), 7, 300ms), "")
      << "nothing is echoed while the first client is served";
  ASSERT_TRUE(test::SendBytes(first.get(), "first"));
  EXPECT_EQ(test::ReceiveBytes(first.get(), 5), "first");
  // Only this close lets the server leave the first client; the seven bytes sent earlier have
  // waited in the second connection's socket buffer.
  first = ScopedFd();
  EXPECT_EQ(test::ReceiveBytes(second.get(), 7), "waiting");
  EXPECT_TRUE(server->WaitForOutput("The client broke the connection\n" +
                                    Accepted(second) + "Received 7 bytes\n"));
}

TEST_F(MossekTest, ResetByTheClientEndsTheServer) {
  auto server = StartServer();
  ScopedFd client = ConnectTcp();
  // Once accepted, the client has sent nothing, so the server is at its recv() and the reset is
  // reported from there.
  ASSERT_TRUE(server->WaitForOutput(Accepted(client)));
  test::ResetConnection(client);
  EXPECT_TRUE(test::ExitedWith(server->Wait(), 1));
  EXPECT_EQ(server->Errors(), "recv(): Connection reset by peer\n");
}

TEST_F(MossekTest, SendToAGoneClientIsReportedNotKilledBySignal) {
  auto server = StartServer();
  ScopedFd busy = ConnectTcp();
  ASSERT_TRUE(server->WaitForOutput(Accepted(busy)));
  // While the server is busy, a second client sends three blocks and leaves:
  // the first echo draws a reset, and a later send meets the closed socket.
  ScopedFd leaving = ConnectTcp();
  // With a buffer of 1024 bytes, 3000 bytes take at least three rounds (1024, 1024 and 952), so
  // sends remain after the first echo.
  ASSERT_TRUE(test::SendBytes(leaving.get(), std::string(3000, 'x')));
  leaving = ScopedFd();
  // The busy client must close last: the server then reaches the other one only after it has gone.
  busy = ScopedFd();
  EXPECT_TRUE(test::ExitedWith(server->Wait(), 1)) << "ended by a signal?";
  EXPECT_EQ(server->Errors(), "send(): Broken pipe\n");
}

}  // namespace
