// The servers started by a service manager that hands them their socket
// (socket activation), here systemd-socket-activate, which binds and passes
// sockets as systemd does (LISTEN_PID, LISTEN_FDS, descriptor 3) and execs
// the server at the first client: the server serves on it as on its own, and
// refuses what it cannot serve. A handover meant for another process is left
// alone.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

using test::PORT;
using test::Program;
using test::ScopedFd;
using test::SuiteProgram;

constexpr const char* SOCKET_ACTIVATE = "/usr/bin/systemd-socket-activate";

std::string Address(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

bool Tcp(const SuiteProgram& server) {
  return server.serves == test::Serves::TCP_ECHO;
}

// systemd-socket-activate's command line: `sockets` (each "-l ADDRESS", with
// "-d" for datagram sockets), the environment for the server, the server and
// its arguments.
std::vector<std::string> HandOver(const SuiteProgram& server,
                                  std::vector<std::string> sockets,
                                  std::vector<std::string> server_args,
                                  std::vector<std::string> environment = {}) {
  std::vector<std::string> args = std::move(sockets);
  for (const std::string& entry : environment) {
    args.push_back("-E");
    args.push_back(entry);
  }
  args.push_back(server.path());
  args.insert(args.end(), server_args.begin(), server_args.end());
  return args;
}

// The server's own kind of socket on `port`: "-l" with "-d" for UDP.
std::vector<std::string> OwnKind(const SuiteProgram& server, uint16_t port) {
  if (Tcp(server)) return {"-l", Address(port)};
  return {"-d", "-l", Address(port)};
}

// Whether systemd-socket-activate has said that it listens on its `count`
// sockets: until then a first client would find nothing there.
bool Listening(Program& activator, size_t count = 1) {
  return test::PollUntil([&] {
    const std::string said = activator.Errors();
    size_t found = 0;
    for (size_t at = said.find("Listening on "); at != std::string::npos;
         at = said.find("Listening on ", at + 1))
      ++found;
    return found >= count;
  });
}

// What starts the server: a first client of the socket's kind on PORT, a
// connection or a datagram; kept open in `*client` so that the exchange can
// go on on it.
void Knock(bool tcp_socket, ScopedFd* client) {
  if (tcp_socket) {
    *client = test::ConnectTcp(PORT);
    ASSERT_NE(client->get(), -1);
    return;
  }
  *client = test::BindUdp();
  ASSERT_TRUE(test::SendDatagram(client->get(), PORT, "knock"));
}

// The server's start-up lines up to its socket line, with Brannix's lines
// as it prints them unprefixed.
std::string LinesUpToSocket(const SuiteProgram& server) {
  return test::OpeningLines(server, 3);
}

class SocketActivationTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<SuiteProgram> {};

INSTANTIATE_TEST_SUITE_P(
    Servers, SocketActivationTest,
    ::testing::ValuesIn(test::ProgramsServing(
        {test::Serves::TCP_ECHO, test::Serves::UDP_ECHO})),
    test::ProgramName);

// Without a port argument and with the socket's own port alike, the server
// announces descriptor 3 and the socket's port, and echoes its first client,
// the one that started it, and the next.
TEST_P(SocketActivationTest, ServesOnTheHandedSocket) {
  const SuiteProgram& server = GetParam();
  for (std::vector<std::string> server_args :
       {std::vector<std::string>{}, {std::to_string(PORT)}}) {
    SCOPED_TRACE(server_args.empty() ? "no argument" : "the socket's port");
    Program activator(SOCKET_ACTIVATE,
                      {.args = HandOver(server, OwnKind(server, PORT),
                                        server_args)});
    ASSERT_TRUE(Listening(activator)) << activator.Errors();
    ScopedFd first;
    Knock(Tcp(server), &first);
    if (Tcp(server)) {
      ASSERT_TRUE(test::SendBytes(first.get(), "first\n"));
      EXPECT_EQ(test::ReceiveBytes(first.get(), 6), "first\n")
          << activator.Output() << activator.Errors();
    } else {
      EXPECT_EQ(test::ReceiveDatagram(first.get()), "knock")
          << activator.Output() << activator.Errors();
    }
    first = ScopedFd();  // Mossek serves the next client only then
    ScopedFd next;
    test::ServeOnce(server, activator, &next);
    EXPECT_TRUE(activator.Output().starts_with(test::StartLines(server)))
        << activator.Output();
    EXPECT_TRUE(activator.Running()) << activator.Errors();
  }
}

// Each refusal is one line after the banner (and the socket line, once the
// socket is known to be the right kind), then status 1.
TEST_P(SocketActivationTest, RefusesWhatItCannotServe) {
  const SuiteProgram& server = GetParam();
  const std::string expected_kind =
      Tcp(server) ? "an IPv4 listening TCP socket"
                  : "an IPv4 UDP datagram socket";
  struct Refusal {
    const char* name;
    std::vector<std::string> sockets;
    bool knock_tcp;
    std::vector<std::string> server_args;
    std::string lines;
  };
  const std::vector<Refusal> refusals = {
      {"another kind of socket",
       Tcp(server) ? std::vector<std::string>{"-d", "-l", Address(PORT)}
                   : std::vector<std::string>{"-l", Address(PORT)},
       !Tcp(server),
       {},
       LinesUpToSocket(server).substr(
           0, LinesUpToSocket(server).size() -
                  test::SocketLine(test::SocketKind(server), 3).size()) +
           "Socket 3 handed over is " +
           (Tcp(server) ? "an IPv4 datagram socket"
                        : "an IPv4 listening stream socket") +
           ", not " + expected_kind + "\n"},
      {"two sockets",
       [&] {
         std::vector<std::string> sockets = OwnKind(server, PORT);
         std::vector<std::string> second = OwnKind(server, PORT + 1);
         sockets.insert(sockets.end(), second.begin(), second.end());
         return sockets;
       }(),
       Tcp(server),
       {},
       *server.banner + "2 sockets handed over, where this server serves one\n"},
      {"another port as argument",
       OwnKind(server, PORT),
       Tcp(server),
       {std::to_string(PORT + 1)},
       LinesUpToSocket(server) + "Port " + std::to_string(PORT + 1) +
           " given, but the socket handed over is bound to port " +
           std::to_string(PORT) + "\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Program activator(SOCKET_ACTIVATE,
                      {.args = HandOver(server, refusal.sockets,
                                        refusal.server_args)});
    ASSERT_TRUE(Listening(activator, refusal.name == std::string("two sockets")
                                          ? 2
                                          : 1))
        << activator.Errors();
    ScopedFd client;
    Knock(refusal.knock_tcp, &client);
    EXPECT_TRUE(test::ExitedWith(activator.Wait(), 1)) << activator.Errors();
    EXPECT_EQ(activator.Output(), refusal.lines);
  }
}

// A handover for another process (LISTEN_PID not this one's) is not taken:
// the server opens a socket of its own, past descriptor 3, which the test
// holds open as a handed socket would be.
TEST_P(SocketActivationTest, LeavesAHandoverForAnotherProcessAlone) {
  const SuiteProgram& server = GetParam();
  Program running(server.path(),
                  {.args = test::Arguments(server),
                   .first_descriptor = 4,
                   .environment = {"LISTEN_PID=1", "LISTEN_FDS=1"}});
  ASSERT_TRUE(running.WaitForOutput(test::PortLine(PORT))) << running.Errors();
  // What follows the port line (the first wait's line) may be there too.
  EXPECT_TRUE(running.Output().starts_with(test::StartLines(server, 4)))
      << running.Output();
  ScopedFd client;
  test::ServeOnce(server, running, &client);
}

// Brannix's children see none of the LISTEN_ variables that handed the
// parent its socket: each reports its environment as it ends.
class BrannixSocketActivationTest : public test::NetworkTest {};

TEST_F(BrannixSocketActivationTest, ChildrenInheritNoListenVariable) {
  const SuiteProgram& brannix = test::ProgramNamed("Brannix");
  Program activator(
      SOCKET_ACTIVATE,
      {.args = HandOver(brannix, OwnKind(brannix, PORT), {},
                        {std::string("LD_PRELOAD=") +
                             REPORT_LISTEN_ENVIRONMENT_PATH,
                         // The sanitizer build's runtime would refuse a
                         // library loaded before it.
                         "ASAN_OPTIONS=verify_asan_link_order=0"})});
  ASSERT_TRUE(Listening(activator)) << activator.Errors();
  ScopedFd client;
  Knock(true, &client);
  ASSERT_TRUE(test::SendBytes(client.get(), "child\n"));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 6), "child\n")
      << activator.Output() << activator.Errors();
  client = ScopedFd();
  ASSERT_TRUE(activator.WaitForOutput("The client broke the connection\n"))
      << activator.Output();
  EXPECT_TRUE(test::PollUntil([&] {
    return activator.Errors().find("listen environment:") != std::string::npos;
  })) << activator.Errors();
  // After systemd-socket-activate's own lines, the child's alone.
  const std::string errors = activator.Errors();
  EXPECT_EQ(errors.substr(errors.find("listen environment:")),
            "listen environment: none\n");
}

}  // namespace
