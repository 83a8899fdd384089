#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/fake_peer.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;
using test::Program;
using test::ScopedFd;

const std::string PORT_ARGUMENT = std::to_string(PORT);

class TamblinTest : public test::NetworkTest {
 protected:
  // Runs Tamblin with `args` and all of `input`, and waits for its end.
  struct Run {
    std::optional<int> status;  // the wait status, nothing while it runs
    std::string out;
    std::string err;
  };
  // With `output_to`, stdout goes there (see StartOptions) and is not read.
  Run RunClient(std::vector<std::string> args, const std::string& input,
                const std::string& output_to = "") {
    Program client(Tamblin_PATH,
                   {.args = std::move(args), .output_to = output_to});
    client.Write(input);
    client.CloseInput();
    std::optional<int> status = client.Wait(10s);
    return {status, client.Output(), client.Errors()};
  }
};

// How the reading of lines is cut into pieces and ended is the line
// reader's unit table (tests/unit/line_reader_test.cpp); these rows show
// that Tamblin sends what it read and prints each reply.
struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> sent;
  std::string printed;  // after the port line and the prompt
  int exit_code;
};

void PrintTo(const LineCase& row, std::ostream* out) { *out << row.name; }

class TamblinLineTest : public TamblinTest,
                        public ::testing::WithParamInterface<LineCase> {};

TEST_P(TamblinLineTest, SendsEachLineAndPrintsItsReply) {
  const LineCase& row = GetParam();
  std::vector<std::string> blocks;
  test::FakeTcpServer server(test::RecordAndReply(&blocks));
  ASSERT_TRUE(server.listening());
  Run run = RunClient({"127.0.0.1", PORT_ARGUMENT}, row.input);
  EXPECT_TRUE(test::ExitedWith(run.status, row.exit_code));
  EXPECT_EQ(run.out, test::PortLine(PORT) + test::PROMPT + row.printed);
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(server.Done());
  EXPECT_EQ(blocks, row.sent);
}

const std::string LINE_3000 = test::Letters(3000);

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinLineTest,
    ::testing::Values(
        LineCase{"LinesWithoutTheirLineFeed",
                 "hello\nworld\n\n",
                 {"hello", "world"},
                 "hello\nworld\n" + test::EMPTY_LINE_END,
                 0},
        // The text of a line ends at its first NUL, so a line that starts
        // with one is empty and ends the client.
        LineCase{"NulEndsTheText",
                 std::string("ab\0cd\n\0rest\nx\n", 14),
                 {"ab"},
                 "ab\n" + test::EMPTY_LINE_END,
                 0},
        LineCase{"LongLineGoesInPiecesOf1023",
                 LINE_3000 + "\n\n",
                 {LINE_3000.substr(0, 1023), LINE_3000.substr(1023, 1023),
                  LINE_3000.substr(2046)},
                 LINE_3000.substr(0, 1023) + "\n" +
                     LINE_3000.substr(1023, 1023) + "\n" +
                     LINE_3000.substr(2046) + "\n" + test::EMPTY_LINE_END,
                 0},
        // A NUL in a long line's later piece ends that line's text, and the
        // rest of the line is not sent; the lines after it are.
        LineCase{"NulInALongLineEndsOnlyThatLine",
                 LINE_3000.substr(0, 1023) + std::string("\0tail\n", 6) +
                     std::string("xxxxx\0", 6) + std::string(2000, 'y') +
                     "\nthird line\n\n",
                 {LINE_3000.substr(0, 1023), "xxxxx", "third line"},
                 LINE_3000.substr(0, 1023) + "\nxxxxx\nthird line\n" +
                     test::EMPTY_LINE_END,
                 0}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TamblinTest, PrintsTheReplyUpToItsFirstNulAndAFullReadWhole) {
  const std::string full = test::Letters(1024);
  std::vector<std::string> blocks;
  test::FakeTcpServer server(
      test::RecordAndReply(&blocks, [&](const std::string& block) {
        return block == "nul" ? std::string("ab\0cd", 5) : full;
      }));
  Run run = RunClient({"127.0.0.1", PORT_ARGUMENT}, "nul\nfull\n\n");
  EXPECT_TRUE(test::ExitedWith(run.status, 0));
  EXPECT_EQ(run.out, test::PortLine(PORT) + test::PROMPT + "ab\n" + full +
                         "\n" + test::EMPTY_LINE_END);
}

TEST_F(TamblinTest, ServerThatClosedGivesEmptyRepliesThenASendFailure) {
  std::vector<std::string> blocks;
  test::FakeTcpServer server(test::RecordAndReply(&blocks, nullptr));
  Run run = RunClient({"127.0.0.1", PORT_ARGUMENT}, "one\ntwo\nthree\nfour\n");
  // The first read meets the server's close, the second send draws a reset,
  // and the send after it finds the connection gone.
  EXPECT_TRUE(test::ExitedWith(run.status, 1));
  EXPECT_EQ(run.out, test::PortLine(PORT) + test::PROMPT + "\n\n");
  EXPECT_EQ(run.err, "send(): Broken pipe\n");
  ASSERT_TRUE(server.Done());
  EXPECT_EQ(blocks, std::vector<std::string>{"one"});
}

// Replies lost on the way to stdout are no success, whether the last write
// (at the end) or one in the middle of the run failed: the client reports the
// failed write and ends with 1.
TEST_F(TamblinTest, OutputThatCouldNotBeWrittenEndsItWithStatus1) {
  const std::string line = test::Letters(1000);
  for (int lines : {1, 8}) {  // the 8 replies fill stdout's buffer twice
    SCOPED_TRACE(std::to_string(lines) + " lines");
    std::vector<std::string> blocks;
    test::FakeTcpServer server(test::RecordAndReply(&blocks));
    ASSERT_TRUE(server.listening());
    std::string input;
    for (int i = 0; i < lines; ++i) input += line + "\n";
    Run run =
        RunClient({"127.0.0.1", PORT_ARGUMENT}, input + "\n", "/dev/full");
    EXPECT_TRUE(test::ExitedWith(run.status, 1));
    EXPECT_EQ(run.err, "write(): No space left on device\n");
    ASSERT_TRUE(server.Done());
    EXPECT_EQ(blocks.size(), static_cast<size_t>(lines));
  }
}

struct HostCase {
  const char* name;
  std::vector<std::string> args;
  uint16_t server_port;
  std::string port_line;
};

void PrintTo(const HostCase& row, std::ostream* out) { *out << row.name; }

class TamblinHostTest : public TamblinTest,
                        public ::testing::WithParamInterface<HostCase> {};

TEST_P(TamblinHostTest, ReachesTheServer) {
  test::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n"
                                        "127.0.0.1 echohost\n");
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7, 7));
  const HostCase& row = GetParam();
  std::vector<std::string> blocks;
  test::FakeTcpServer server(test::RecordAndReply(&blocks), row.server_port);
  Run run = RunClient(row.args, "ping\n\n");
  EXPECT_TRUE(test::ExitedWith(run.status, 0));
  EXPECT_EQ(run.out,
            row.port_line + test::PROMPT + "ping\n" + test::EMPTY_LINE_END);
  ASSERT_TRUE(server.Done());
  EXPECT_EQ(blocks, std::vector<std::string>{"ping"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinHostTest,
    ::testing::Values(
        HostCase{"DottedAddress",
                 {"127.0.0.1", PORT_ARGUMENT},
                 PORT,
                 test::PortLine(PORT)},
        HostCase{"TwoPartNumber",
                 {"127.1", PORT_ARGUMENT},
                 PORT,
                 test::PortLine(PORT)},
        HostCase{"NameFromHostsFile",
                 {"echohost", PORT_ARGUMENT, "extra"},
                 PORT,
                 test::PortLine(PORT)},
        HostCase{"DefaultPort", {"127.0.0.1"}, 7, test::DefaultPortLine(7)},
        HostCase{"RejectedPortFallsBackToDefault",
                 {"127.0.0.1", "0x50"},
                 7,
                 test::REJECTED_PORT + test::DefaultPortLine(7)}),
    [](const auto& row) { return std::string(row.param.name); });

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class TamblinFailureTest : public TamblinTest,
                           public ::testing::WithParamInterface<FailureCase> {
};

TEST_P(TamblinFailureTest, ReportsAndEndsWithStatusOne) {
  // Names not in the hosts file go to a name server that is not there.
  test::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n");
  test::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  const FailureCase& row = GetParam();
  Run run = RunClient(row.args, "never read\n");
  EXPECT_TRUE(test::ExitedWith(run.status, 1));
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinFailureTest,
    ::testing::Values(
        FailureCase{"NoHost", {}, "Usage: Tamblin host [port]\n", ""},
        FailureCase{"UnknownHostBeforeAnyPortLine",
                    {"no-such-host.invalid", PORT_ARGUMENT},
                    "Unknown host no-such-host.invalid\n",
                    ""},
        FailureCase{"ConnectionRefused",
                    {"127.0.0.1", "9"},
                    "Using port number 9\nerrno: 111\n",
                    "connect(): Connection refused\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// With a one-client server busy elsewhere, the connection is still made and
// the prompt shown; the reply comes once the other client has gone.
TEST_F(TamblinTest, WaitsBehindTheClientAOneClientServerIsServing) {
  Program mossek(Mossek_PATH, {.args = {PORT_ARGUMENT}});
  ScopedFd busy = test::ConnectTcp();
  ASSERT_TRUE(mossek.WaitForOutput("Received a TCP connection on socket 4"));

  Program client(Tamblin_PATH, {.args = {"127.0.0.1", PORT_ARGUMENT}});
  ASSERT_TRUE(client.WaitForOutput(test::PROMPT));
  client.Write("queued\n");
  EXPECT_FALSE(client.WaitForOutput("queued\n", 300ms));
  busy = ScopedFd();
  EXPECT_TRUE(client.WaitForOutput("queued\n"));
  client.Write("\n");
  EXPECT_TRUE(test::ExitedWith(client.Wait(), 0));
  EXPECT_TRUE(mossek.WaitForOutput("Received 6 bytes\n"
                                   "The client broke the connection\n"));
}

}  // namespace
