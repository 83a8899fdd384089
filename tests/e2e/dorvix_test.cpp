// Dorvix run for real in the test's own network namespace, typed to through
// its stdin, with a test socket (or Saldrin) as its server.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::EMPTY_LINE_END;
using test::PROMPT;

constexpr const char* NO_REPLY = "No reply from the server within 5 seconds\n";

struct CommandLineCase {
  const char* label;
  std::vector<std::string> args;
  std::string output;
};

// Rows show up by their label in test listings.
void PrintTo(const CommandLineCase& row, std::ostream* out) {
  *out << row.label;
}

class DorvixCommandLineTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(DorvixCommandLineTest, EndsWithItsMessageAndStatus1) {
  test::ReplaceSystemFile("/etc/hosts", "127.0.0.1\tlocalhost\n");
  test::Program client(Dorvix_PATH, {.args = GetParam().args});
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 1));
  EXPECT_EQ(client.Output(), GetParam().output);
  EXPECT_EQ(client.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DorvixCommandLineTest,
    ::testing::ValuesIn(std::vector<CommandLineCase>{
        {"NoHost", {}, "Usage: Dorvix host [port]\n"},
        {"UnknownHost",
         {"no-such-host.invalid"},
         "Unknown host no-such-host.invalid\n"},
        {"UnknownHostBeforeAnyPortMessage",
         {"no-such-host.invalid", std::to_string(test::PORT)},
         "Unknown host no-such-host.invalid\n"},
    }),
    [](const auto& row) { return std::string(row.param.label); });

// Dorvix talking to a UDP socket of the test, which plays the server.
class DorvixTest : public test::NetworkTest {
 protected:
  void SetUp() override {
    server_ = test::BindUdp();
    server_port_ = test::LocalPort(server_.get());
  }

  test::Program& StartClient() {
    client_.emplace(Dorvix_PATH,
                    test::StartOptions{
                        .args = {"127.0.0.1", std::to_string(server_port_)}});
    return *client_;
  }

  // What Dorvix prints before it reads its first line.
  std::string Head() const { return test::PortLine(server_port_) + PROMPT; }

  // The next datagram the server socket gets, and the client's port in
  // `client_port`.
  std::optional<std::string> ReceiveLine(uint16_t* client_port) {
    return test::ReceiveDatagram(server_.get(), 5s, client_port);
  }

  test::ScopedFd server_;
  uint16_t server_port_ = 0;
  std::optional<test::Program> client_;
};

// How the reading of lines is cut into pieces and ended is the line
// reader's unit table (tests/unit/line_reader_test.cpp); these rows show
// that Dorvix sends what it read, one datagram a piece, and prints replies.
struct LinesCase {
  const char* label;
  std::string input;
  std::vector<std::string> datagrams;  // what the server gets, and echoes
  std::string output_after_head;
  int exit_code;
};

void PrintTo(const LinesCase& row, std::ostream* out) { *out << row.label; }

class DorvixLinesTest : public DorvixTest,
                        public ::testing::WithParamInterface<LinesCase> {};

TEST_P(DorvixLinesTest, SendsEachLineAsOneDatagramAndPrintsTheReply) {
  const LinesCase& row = GetParam();
  test::Program& client = StartClient();
  client.Write(row.input);
  client.CloseInput();
  for (const std::string& expected : row.datagrams) {
    uint16_t client_port = 0;
    std::optional<std::string> datagram = ReceiveLine(&client_port);
    ASSERT_EQ(datagram, expected) << client.Output();
    ASSERT_TRUE(test::SendDatagram(server_.get(), client_port, *datagram));
  }
  EXPECT_TRUE(test::ExitedWith(client.Wait(), row.exit_code));
  EXPECT_EQ(client.Output(), Head() + row.output_after_head);
  EXPECT_EQ(client.Errors(), "");
  // It has ended, so anything else it sent would be queued by now.
  EXPECT_EQ(test::ReceiveDatagram(server_.get(), 0ms), std::nullopt);
}

const std::string LONG_LINE = test::Letters(2500);

INSTANTIATE_TEST_SUITE_P(
    Input, DorvixLinesTest,
    ::testing::ValuesIn(std::vector<LinesCase>{
        {"LinesUntilAnEmptyOne",
         "hello\nworld\n\n",
         {"hello", "world"},
         "hello\nworld\n" + EMPTY_LINE_END,
         0},
        {"LastLineWithoutLineFeed",
         "tail",
         {"tail"},
         "tail\n" + test::END_OF_INPUT,
         1},
        {"LongLineInPieces",
         LONG_LINE + "\n\n",
         {LONG_LINE.substr(0, 1023), LONG_LINE.substr(1023, 1023),
          LONG_LINE.substr(2046)},
         LONG_LINE.substr(0, 1023) + "\n" + LONG_LINE.substr(1023, 1023) +
             "\n" + LONG_LINE.substr(2046) + "\n" + EMPTY_LINE_END,
         0},
        // A NUL in a long line's later piece ends that line's text, and the
        // rest of the line is not sent; the lines after it are.
        {"NulInALongLineEndsOnlyThatLine",
         LONG_LINE.substr(0, 1023) + std::string("\0tail\n", 6) +
             std::string("xxxxx\0", 6) + std::string(2000, 'y') +
             "\nthird line\n\n",
         {LONG_LINE.substr(0, 1023), "xxxxx", "third line"},
         LONG_LINE.substr(0, 1023) + "\nxxxxx\nthird line\n" + EMPTY_LINE_END,
         0},
    }),
    [](const auto& row) { return std::string(row.param.label); });

struct RepliesCase {
  const char* label;
  std::vector<std::string> replies;  // the server's answer to "first"
  std::string printed;  // for "first" and "second" (echoed as it is)
};

void PrintTo(const RepliesCase& row, std::ostream* out) { *out << row.label; }

class DorvixRepliesTest : public DorvixTest,
                          public ::testing::WithParamInterface<RepliesCase> {};

TEST_P(DorvixRepliesTest, PrintsTheServersDatagramsInTurn) {
  test::Program& client = StartClient();
  client.Write("first\nsecond\n\n");
  uint16_t client_port = 0;
  ASSERT_EQ(ReceiveLine(&client_port), "first");
  for (const std::string& reply : GetParam().replies)
    ASSERT_TRUE(test::SendDatagram(server_.get(), client_port, reply));
  ASSERT_EQ(ReceiveLine(&client_port), "second");
  ASSERT_TRUE(test::SendDatagram(server_.get(), client_port, "second"));
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(), Head() + GetParam().printed + EMPTY_LINE_END);
}

const std::string REPLY_1500 = std::string(1024, 'x') + std::string(476, 'y');

INSTANTIATE_TEST_SUITE_P(
    Server, DorvixRepliesTest,
    ::testing::ValuesIn(std::vector<RepliesCase>{
        {"EmptyDatagram", {""}, "\nsecond\n"},
        {"Exactly1024",
         {std::string(1024, 'x')},
         std::string(1024, 'x') + "\nsecond\n"},
        {"Over1024Cut", {REPLY_1500}, std::string(1024, 'x') + "\nsecond\n"},
        {"NulEndsTheText", {std::string("ab\0cd", 5)}, "ab\nsecond\n"},
        // The extra one is taken as the reply to the next line.
        {"TwoForOneLine", {"one", "two"}, "one\ntwo\n"},
    }),
    [](const auto& row) { return std::string(row.param.label); });

struct ThirdPartyCase {
  const char* label;
  const char* address;
  bool servers_port;  // same port as the server's, or any other
};

void PrintTo(const ThirdPartyCase& row, std::ostream* out) {
  *out << row.label;
}

class DorvixThirdPartyTest
    : public DorvixTest,
      public ::testing::WithParamInterface<ThirdPartyCase> {};

TEST_P(DorvixThirdPartyTest, DropsItsDatagramAndPrintsTheServersReply) {
  test::ScopedFd other = test::BindUdp(
      GetParam().servers_port ? server_port_ : 0, GetParam().address);
  ASSERT_NE(other.get(), -1);
  test::Program& client = StartClient();
  client.Write("hello\n\n");
  uint16_t client_port = 0;
  ASSERT_EQ(ReceiveLine(&client_port), "hello");
  ASSERT_TRUE(test::SendDatagram(other.get(), client_port, "intruder"));
  ASSERT_TRUE(test::SendDatagram(server_.get(), client_port, "hello"));
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(), Head() + "hello\n" + EMPTY_LINE_END);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, DorvixThirdPartyTest,
    ::testing::ValuesIn(std::vector<ThirdPartyCase>{
        {"AnotherPortOfTheServersHost", "127.0.0.1", false},
        {"AnotherAddressWithTheServersPort", "127.0.0.2", true},
    }),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(DorvixTest, NoServerAtAllGivesUpAfter5SecondsAndReadsOn) {
  server_ = test::ScopedFd();  // nothing serves the port any more
  test::Program& client = StartClient();
  ASSERT_TRUE(client.WaitForOutput(PROMPT));
  auto typed = Clock::now();
  client.Write("hello\n");
  // It gives up (the bound here is the test's patience, not a claim) and not
  // before its 5 seconds are over.
  ASSERT_TRUE(client.WaitForOutput(NO_REPLY, 10s)) << client.Output();
  EXPECT_GE(Clock::now() - typed, 5s);
  EXPECT_EQ(client.Output(), Head() + NO_REPLY);
  client.Write("\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(), Head() + NO_REPLY + EMPTY_LINE_END);
  EXPECT_EQ(client.Errors(), "");
}

TEST_F(DorvixTest, OthersDoNotExtendTheWaitAndALateReplyAnswersTheNextLine) {
  test::ScopedFd other = test::BindUdp();
  test::Program& client = StartClient();
  client.Write("first\n");
  uint16_t client_port = 0;
  ASSERT_EQ(ReceiveLine(&client_port), "first");
  auto sent = Clock::now();
  // A datagram from elsewhere about every second while the client waits:
  // were each to start its wait afresh, it would still be waiting after the
  // tenth. Neither is any taken for the reply and ends the wait early.
  bool gave_up = false;
  for (int i = 0; i < 10 && !gave_up; ++i) {
    gave_up = client.WaitForOutput(NO_REPLY, 1s);
    if (!gave_up) test::SendDatagram(other.get(), client_port, "intruder");
  }
  ASSERT_TRUE(gave_up) << client.Output();
  EXPECT_GE(Clock::now() - sent, 4500ms);
  ASSERT_TRUE(test::SendDatagram(server_.get(), client_port, "late"));
  client.Write("second\n");
  ASSERT_EQ(ReceiveLine(&client_port), "second");
  ASSERT_TRUE(client.WaitForOutput("late\n")) << client.Output();
  client.Write("\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(), Head() + NO_REPLY + "late\n" + EMPTY_LINE_END);
}

TEST_F(DorvixTest, BroadcastAddressFailsAtTheSend) {
  // As on a host with a real network, the broadcast address has a route; the
  // send fails only for want of permission to broadcast.
  ASSERT_EQ(test::AddHostRouteOnLoopback("255.255.255.255"), "");
  test::Program client(
      Dorvix_PATH, {.args = {"255.255.255.255", std::to_string(server_port_)}});
  client.Write("hello\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 1));
  EXPECT_EQ(client.Output(), Head());
  EXPECT_EQ(client.Errors(), "send(): Permission denied\n");
}

using DorvixWithSaldrinTest = test::NetworkTest;

TEST_F(DorvixWithSaldrinTest, EchoesLinesOnTheDefaultPort) {
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7, 7));
  test::Program server(Saldrin_PATH);
  ASSERT_TRUE(server.WaitForOutput("Waiting for incoming data\n"))
      << server.Output() << server.Errors();
  test::Program client(Dorvix_PATH, {.args = {"127.0.0.1"}});
  client.Write("hello, echo\n\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(), test::DefaultPortLine(7) + PROMPT +
                                 "hello, echo\n" + EMPTY_LINE_END);
  EXPECT_TRUE(
      server.WaitForOutput("Received a UDP echo request from 127.0.0.1 port "))
      << server.Output();
}

// Replies lost on the way to stdout are no success: the client reports the
// failed write and ends with 1, with a working output it ends with 0.
TEST_F(DorvixWithSaldrinTest, OutputThatCouldNotBeWrittenEndsItWithStatus1) {
  const std::string port = std::to_string(test::PORT);
  test::Program server(Saldrin_PATH, {.args = {port}});
  ASSERT_TRUE(server.WaitForOutput("Waiting for incoming data\n"));
  const std::string input = std::string(1000, 'x') + "\n" + "short\n\n";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "stdout on /dev/full" : "stdout in a file");
    test::Program client(Dorvix_PATH, {.args = {"127.0.0.1", port},
                                       .output_to_file = true,
                                       .output_to = full ? "/dev/full" : ""});
    client.Write(input);
    client.CloseInput();
    EXPECT_TRUE(test::ExitedWith(client.Wait(), full ? 1 : 0));
    EXPECT_EQ(client.Errors(),
              full ? "write(): No space left on device\n" : "");
    if (!full) {
      EXPECT_EQ(client.Output(), test::PortLine(test::PORT) + PROMPT +
                                     input.substr(0, 1007) + EMPTY_LINE_END);
    }
  }
}

struct AskedAddressCase {
  const char* label;
  const char* address;  // one of the host's, not the primary of its interface
};

void PrintTo(const AskedAddressCase& row, std::ostream* out) {
  *out << row.label;
}

class DorvixAsksSaldrinTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<AskedAddressCase> {};

// Dorvix takes only a datagram from the address it asked, so the echo must
// leave from there and not from the interface's primary address.
TEST_P(DorvixAsksSaldrinTest, GetsTheEchoByAnyOfTheHostsAddresses) {
  ASSERT_EQ(
      test::AddVethPair("echo0", "echo1", {"10.77.0.1/24", "10.77.0.2/24"}),
      "");
  const std::string port = std::to_string(test::PORT);
  test::Program server(Saldrin_PATH, {.args = {port}});
  ASSERT_TRUE(server.WaitForOutput("Waiting for incoming data\n"))
      << server.Output() << server.Errors();
  test::Program client(Dorvix_PATH, {.args = {GetParam().address, port}});
  client.Write("hello\n\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_EQ(client.Output(),
            test::PortLine(test::PORT) + PROMPT + "hello\n" + EMPTY_LINE_END);
  EXPECT_EQ(server.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DorvixAsksSaldrinTest,
    ::testing::ValuesIn(std::vector<AskedAddressCase>{
        {"SecondLoopbackAddress", "127.0.0.2"},
        {"SecondaryOfAnInterface", "10.77.0.2"},
    }),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
