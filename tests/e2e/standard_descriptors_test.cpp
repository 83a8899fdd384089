// Every program started with one of its standard descriptors closed, as a
// shell's <&-, >&- and 2>&- or a service manager leave them: no socket of
// its takes 0, 1 or 2, a peer gets its echo and nothing the program prints,
// and the program ends (or serves on) as its page says.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;
using test::Program;
using test::ScopedFd;

const std::string PORT_ARGUMENT = std::to_string(PORT);

constexpr const char* STREAM_NAMES[] = {"Input", "Output", "Errors"};

class ClosedStandardDescriptorTest : public test::NetworkTest,
                                     public ::testing::WithParamInterface<
                                         std::tuple<test::SuiteProgram, int>> {
 protected:
  const test::SuiteProgram& program() const { return std::get<0>(GetParam()); }
  int closed() const { return std::get<1>(GetParam()); }

  test::StartOptions Options(std::vector<std::string> args) const {
    return {.args = std::move(args), .closed = {closed()}};
  }

  // Every socket of the process and of its children (Brannix serves in a
  // child) is numbered 3 or above; there is one at least.
  static void ExpectNoSocketBelow3(pid_t pid) {
    std::vector<pid_t> processes = test::ChildrenOf(pid);
    processes.push_back(pid);
    size_t sockets = 0;
    for (pid_t process : processes) {
      for (int socket : test::SocketDescriptors(process)) {
        EXPECT_GE(socket, 3) << "process " << process;
        ++sockets;
      }
    }
    EXPECT_GT(sockets, 0u) << "no socket found";
  }

  // A server serves on with its stream closed: its log is lost, or its
  // reports; what is left of its output is as usual.
  void ExpectServingAsUsual(Program& server) {
    EXPECT_TRUE(server.Running()) << server.Errors();
    if (closed() != 1) {
      // With 0, 1 and 2 taken, the first socket is 3 as in any start from a
      // shell.
      const std::string started = test::StartLines(program());
      EXPECT_TRUE(server.OutputOfAtLeast(started.size()).starts_with(started))
          << server.Output();
    }
    if (closed() != 2) {
      EXPECT_EQ(server.Errors(), "");
    }
  }

  void CheckTcpServer() {
    Program server(program().path(), Options(test::Arguments(program())));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("client " + std::to_string(round));
      ScopedFd client = test::ConnectTcp();  // waits for the bound port
      ASSERT_NE(client.get(), -1) << server.Errors();
      ASSERT_TRUE(test::SendBytes(client.get(), "hello"));
      EXPECT_EQ(test::ReceiveBytes(client.get(), 5), "hello");
      ExpectNoSocketBelow3(server.pid());
      // Exactly the echo: nothing more comes before the server's close.
      shutdown(client.get(), SHUT_WR);
      EXPECT_EQ(test::ReadToEnd(client.get()), std::optional<std::string>(""));
    }
    ExpectServingAsUsual(server);
  }

  void CheckUdpServer() {
    Program server(program().path(), Options(test::Arguments(program())));
    ASSERT_TRUE(test::WaitForUdpPort(PORT)) << server.Errors();
    ScopedFd client = test::BindUdp();
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("datagram " + std::to_string(round));
      ASSERT_TRUE(test::SendDatagram(client.get(), PORT, "hello"));
      EXPECT_EQ(test::ReceiveDatagram(client.get()), "hello");
    }
    ExpectNoSocketBelow3(server.pid());
    EXPECT_EQ(test::ReceiveDatagram(client.get(), 300ms), std::nullopt);
    ExpectServingAsUsual(server);
  }

  void CheckIcmpListener() {
    Program listener(program().path(), Options(test::Arguments(program())));
    ASSERT_TRUE(test::PollUntil([&] {
      return !test::SocketDescriptors(listener.pid()).empty();
    })) << listener.Errors();
    ExpectNoSocketBelow3(listener.pid());
    // A datagram to a port nobody serves draws a port-unreachable message.
    if (closed() != 1) {
      ASSERT_TRUE(
          listener.WaitForOutput(test::StartLines(program())));  // it listens
    }
    ScopedFd sender = test::BindUdp();
    ASSERT_TRUE(test::SendDatagram(sender.get(), 9, "x"));
    if (closed() != 1) {
      EXPECT_TRUE(listener.WaitForOutput("ICMP type 3, code 3\n"));
    }
    ExpectServingAsUsual(listener);
  }

  void CheckTcpClient() {
    std::vector<std::string> blocks;
    std::atomic<int> replies{0};
    test::FakeTcpServer server(
        test::RecordAndReply(&blocks, [&](const std::string& block) {
          ++replies;  // after the block is recorded
          return block;
        }));
    ASSERT_TRUE(server.listening());
    Program client(program().path(), Options(test::Arguments(program())));
    const std::string head = test::PortLine(PORT) + test::PROMPT;
    if (closed() == 0) {
      ExpectEndOfInputAtOnce(client, head);
      ASSERT_TRUE(server.Done());
      EXPECT_EQ(blocks, std::vector<std::string>{});
      return;
    }
    client.Write("hello\n");
    ASSERT_TRUE(test::PollUntil([&] { return replies.load() == 1; }));
    ExpectNoSocketBelow3(client.pid());
    client.Write("\n");
    client.CloseInput();
    std::optional<int> status = client.Wait(5s);
    ASSERT_TRUE(server.Done());
    EXPECT_EQ(blocks, std::vector<std::string>{"hello"});
    ExpectClientEnd(client, status, head);
  }

  void CheckUdpClient() {
    ScopedFd server = test::BindUdp();
    const uint16_t server_port = test::LocalPort(server.get());
    Program client(program().path(),
                   Options(test::Arguments(program(), server_port)));
    const std::string head = test::PortLine(server_port) + test::PROMPT;
    if (closed() == 0) {
      ExpectEndOfInputAtOnce(client, head);
      EXPECT_EQ(test::ReceiveDatagram(server.get(), 0ms), std::nullopt);
      return;
    }
    client.Write("hello\n");
    uint16_t client_port = 0;
    std::optional<std::string> line =
        test::ReceiveDatagram(server.get(), 5s, &client_port);
    ASSERT_EQ(line, "hello");
    ExpectNoSocketBelow3(client.pid());
    ASSERT_TRUE(test::SendDatagram(server.get(), client_port, *line));
    // Read only once the reply is in.
    client.Write("\n");
    client.CloseInput();
    std::optional<int> status = client.Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    // It has ended, so anything else it sent would be queued by now.
    EXPECT_EQ(test::ReceiveDatagram(server.get(), 0ms), std::nullopt);
    ExpectClientEnd(client, status, head);
  }

  // After "hello", its echo and an empty line: a lost output is reported
  // like a failed one, and lost reports leave the rest as usual.
  // A client with closed input ends as at the end of its input, at once.
  void ExpectEndOfInputAtOnce(Program& client, const std::string& head) {
    EXPECT_TRUE(test::ExitedWith(client.Wait(5s), 1));
    EXPECT_EQ(client.Output(), head + test::END_OF_INPUT);
    EXPECT_EQ(client.Errors(), "");
  }

  void ExpectClientEnd(Program& client, std::optional<int> status,
                       const std::string& head) {
    if (closed() == 1) {
      EXPECT_TRUE(test::ExitedWith(status, 1));
      EXPECT_EQ(client.Errors(), "write(): Bad file descriptor\n");
    } else {
      EXPECT_TRUE(test::ExitedWith(status, 0));
      EXPECT_EQ(client.Output(), head + "hello\n" + test::EMPTY_LINE_END);
    }
  }
};

TEST_P(ClosedStandardDescriptorTest, NoSocketTakesItAndNoPeerGetsOutput) {
  switch (program().serves) {
    case test::Serves::TCP_ECHO:
      return CheckTcpServer();
    case test::Serves::UDP_ECHO:
      return CheckUdpServer();
    case test::Serves::ICMP:
      return CheckIcmpListener();
    case test::Serves::TCP_CLIENT:
      return CheckTcpClient();
    case test::Serves::UDP_CLIENT:
      return CheckUdpClient();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedStandardDescriptorTest,
                         ::testing::Combine(
                             ::testing::ValuesIn(test::Programs()),
                             ::testing::Values(0, 1, 2)),
                         [](const auto& row) {
                           return std::string(std::get<0>(row.param).name) +
                                  STREAM_NAMES[std::get<1>(row.param)] +
                                  "Closed";
                         });

// Without a /dev/null to occupy the closed descriptor with, a program stops
// before any socket exists rather than let one take it.
class NoDevNullTest : public test::NetworkTest {};

TEST_F(NoDevNullTest, ProgramWithAClosedDescriptorEndsWithTheOpenReport) {
  // The test's own mount namespace: /dev is empty for the rest of the test.
  // Stdout goes to a file, as a terminal would need /dev.
  ASSERT_EQ(mount("none", "/dev", "tmpfs", 0, nullptr), 0) << strerror(errno);
  Program server(
      Mossek_PATH,
      {.args = {PORT_ARGUMENT}, .output_to_file = true, .closed = {0}});
  EXPECT_TRUE(test::ExitedWith(server.Wait(), 1));
  EXPECT_EQ(server.Output(), "");
  EXPECT_EQ(server.Errors(), "open(): No such file or directory\n");
}

}  // namespace
