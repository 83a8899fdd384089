#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "tests/support/child_setup.h"
#include "tests/support/network.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::Program;
using test::ScopedFd;

constexpr uint16_t PORT = 7007;
const std::string PROMPT =
    "Enter text line, it will be transmitted to server.\n"
    " Enter empty line to exit.\n\n";

// A server of the test's own: it accepts one client, records every block it
// receives and answers each with `reply(block)`, or closes the connection
// after the first block when `reply` is null.
class RecordingServer {
 public:
  using Reply = std::function<std::string(const std::string&)>;
  static std::string Echo(const std::string& block) { return block; }

  explicit RecordingServer(uint16_t port, Reply reply = Echo)
      : listener_(test::ListenTcp(port)), reply_(std::move(reply)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingServer() {
    stop_ = true;
    thread_.join();
  }
  bool listening() const { return listener_.get() != -1; }
  // The blocks received once the client has gone (or the wait gave up).
  std::vector<std::string> Blocks() {
    for (int i = 0; i < 500 && !finished_; ++i)
      std::this_thread::sleep_for(10ms);
    std::lock_guard lock(mutex_);
    return blocks_;
  }

 private:
  bool Readable(int fd) {
    for (int i = 0; i < 1000 && !stop_; ++i) {  // 10 s at most
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 10) == 1) return true;
    }
    return false;
  }
  void Serve() {
    if (!Readable(listener_.get())) return Finish();
    ScopedFd client(accept(listener_.get(), nullptr, nullptr));
    char chunk[65536];
    while (Readable(client.get())) {
      ssize_t n = recv(client.get(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        blocks_.emplace_back(chunk, static_cast<size_t>(n));
      }
      if (!reply_) break;  // closes the connection
      test::SendBytes(client.get(), reply_(blocks_.back()));
    }
    Finish();
  }
  void Finish() { finished_ = true; }

  ScopedFd listener_;
  Reply reply_;
  std::mutex mutex_;
  std::vector<std::string> blocks_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

class TamblinTest : public test::NetworkTest {
 protected:
  // Runs Tamblin with `args` and all of `input`, and waits for its end.
  struct Run {
    int exit_code;
    std::string out;
    std::string err;
  };
  Run RunClient(std::vector<std::string> args, const std::string& input,
                std::function<void()> in_child = nullptr) {
    test::StartOptions options;
    options.args = std::move(args);
    options.output_to_file = in_child != nullptr;  // stdout is set up there
    options.in_child = std::move(in_child);
    Program client(Tamblin_PATH, options);
    client.Write(input);
    client.CloseInput();
    auto status = client.Wait(10s);
    EXPECT_TRUE(status.has_value()) << "still running";
    return {status ? test::ExitCode(*status) : -1, client.Output(),
            client.Errors()};
  }
};

std::string Pattern(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i)
    text[i] = static_cast<char>('a' + i % 26);
  return text;
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> sent;
  std::string printed;  // after the port line and the prompt
  int exit_code;
};

class TamblinLineTest : public TamblinTest,
                        public ::testing::WithParamInterface<LineCase> {};

TEST_P(TamblinLineTest, SendsEachLineAndPrintsItsReply) {
  const LineCase& row = GetParam();
  RecordingServer server(PORT);
  ASSERT_TRUE(server.listening());
  Run run = RunClient({"127.0.0.1", std::to_string(PORT)}, row.input);
  EXPECT_EQ(run.exit_code, row.exit_code);
  EXPECT_EQ(run.out, "Using port number 7007\n" + PROMPT + row.printed);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server.Blocks(), row.sent);
}

const std::string LINE_1023 = Pattern(1023);
const std::string LINE_3000 = Pattern(3000);

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinLineTest,
    ::testing::Values(
        LineCase{"EmptyFirstLine", "\nnot sent\n", {},
                 "Empty string entered, exiting.\n", 0},
        LineCase{"EndOfInputBeforeAnyLine", "", {}, "gets() returned NULL\n",
                 1},
        LineCase{"LinesWithoutTheirLineFeed", "hello\nworld\n\n",
                 {"hello", "world"},
                 "hello\nworld\nEmpty string entered, exiting.\n", 0},
        LineCase{"LastLineWithoutLineFeed", "one\nlast", {"one", "last"},
                 "one\nlast\ngets() returned NULL\n", 1},
        LineCase{"CarriageReturnStays", "cr\r\n\r\n\n", {"cr\r", "\r"},
                 "cr\r\n\r\nEmpty string entered, exiting.\n", 0},
        LineCase{"NulEndsTheText", std::string("ab\0cd\n\0rest\nx\n", 14),
                 {"ab"}, "ab\nEmpty string entered, exiting.\n", 0},
        LineCase{"LineOf1023IsNotFollowedByAnEmptyOne",
                 LINE_1023 + "\nnext\n\n", {LINE_1023, "next"},
                 LINE_1023 + "\nnext\nEmpty string entered, exiting.\n", 0},
        LineCase{"LongLineGoesInPiecesOf1023", LINE_3000 + "\n\n",
                 {LINE_3000.substr(0, 1023), LINE_3000.substr(1023, 1023),
                  LINE_3000.substr(2046)},
                 LINE_3000.substr(0, 1023) + "\n" +
                     LINE_3000.substr(1023, 1023) + "\n" +
                     LINE_3000.substr(2046) +
                     "\nEmpty string entered, exiting.\n",
                 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(TamblinTest, PrintsTheReplyUpToItsFirstNulAndAFullReadWhole) {
  const std::string full = Pattern(1024);
  RecordingServer server(PORT, [&](const std::string& block) {
    return block == "nul" ? std::string("ab\0cd", 5) : full;
  });
  Run run = RunClient({"127.0.0.1", "7007"}, "nul\nfull\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Using port number 7007\n" + PROMPT + "ab\n" + full +
                         "\nEmpty string entered, exiting.\n");
}

TEST_F(TamblinTest, ServerThatClosedGivesEmptyRepliesThenASendFailure) {
  RecordingServer server(PORT, nullptr);
  Run run = RunClient({"127.0.0.1", "7007"}, "one\ntwo\nthree\nfour\n");
  // The first read meets the server's close, the second send draws a reset,
  // and the send after it finds the connection gone.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Using port number 7007\n" + PROMPT + "\n\n");
  EXPECT_EQ(run.err, "send(): Broken pipe\n");
}

// Replies lost on the way to stdout are no success, whether the last write
// (at the end) or one in the middle of the run failed: the client reports the
// failed write and ends with 1.
TEST_F(TamblinTest, OutputThatCouldNotBeWrittenEndsItWithStatus1) {
  const std::string line = Pattern(1000);
  for (int lines : {1, 8}) {  // the 8 replies fill stdout's buffer twice
    SCOPED_TRACE(std::to_string(lines) + " lines");
    const uint16_t port = static_cast<uint16_t>(PORT + lines);
    RecordingServer server(port);
    ASSERT_TRUE(server.listening());
    std::string input;
    for (int i = 0; i < lines; ++i) input += line + "\n";
    Run run = RunClient({"127.0.0.1", std::to_string(port)}, input + "\n",
                        [] { test::StdoutOn("/dev/full"); });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "write(): No space left on device\n");
    EXPECT_EQ(server.Blocks().size(), static_cast<size_t>(lines));
  }
}

struct HostCase {
  const char* name;
  std::vector<std::string> args;
  uint16_t server_port;
  std::string port_line;
};

class TamblinHostTest : public TamblinTest,
                        public ::testing::WithParamInterface<HostCase> {};

TEST_P(TamblinHostTest, ReachesTheServer) {
  test::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n"
                                        "127.0.0.1 echohost\n");
  const HostCase& row = GetParam();
  RecordingServer server(row.server_port);
  Run run = RunClient(row.args, "ping\n\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, row.port_line + PROMPT +
                         "ping\nEmpty string entered, exiting.\n");
  EXPECT_EQ(server.Blocks(), std::vector<std::string>{"ping"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinHostTest,
    ::testing::Values(
        HostCase{"DottedAddress", {"127.0.0.1", "7007"}, 7007,
                 "Using port number 7007\n"},
        HostCase{"TwoPartNumber", {"127.1", "7007"}, 7007,
                 "Using port number 7007\n"},
        HostCase{"NameFromHostsFile", {"echohost", "7007", "extra"}, 7007,
                 "Using port number 7007\n"},
        HostCase{"DefaultPort", {"127.0.0.1"}, 7,
                 "Using default port number 7\n"},
        HostCase{"RejectedPortFallsBackToDefault", {"127.0.0.1", "0x50"}, 7,
                 "Incorrect command line. Port number expected\n"
                 "Using default port number 7\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct FailureCase {
  const char* name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
};

class TamblinFailureTest : public TamblinTest,
                           public ::testing::WithParamInterface<FailureCase> {
};

TEST_P(TamblinFailureTest, ReportsAndEndsWithStatusOne) {
  // Names not in the hosts file go to a name server that is not there.
  test::ReplaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n");
  test::ReplaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
  const FailureCase& row = GetParam();
  Run run = RunClient(row.args, "never read\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, row.out);
  EXPECT_EQ(run.err, row.err);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinFailureTest,
    ::testing::Values(
        FailureCase{"NoHost", {}, "Usage: Tamblin host [port]\n", ""},
        FailureCase{"UnknownHostBeforeAnyPortLine",
                    {"no-such-host.invalid", "7007"},
                    "Unknown host no-such-host.invalid\n", ""},
        FailureCase{"ConnectionRefused", {"127.0.0.1", "9"},
                    "Using port number 9\nerrno: 111\n",
                    "connect(): Connection refused\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// With a one-client server busy elsewhere, the connection is still made and
// the prompt shown; the reply comes once the other client has gone.
TEST_F(TamblinTest, WaitsBehindTheClientAOneClientServerIsServing) {
  test::StartOptions server_options;
  server_options.args = {"7007"};
  Program mossek(Mossek_PATH, server_options);
  ScopedFd busy = test::ConnectTcp(PORT);
  ASSERT_TRUE(mossek.WaitForOutput("Received a TCP connection on socket 4"));

  test::StartOptions options;
  options.args = {"127.0.0.1", "7007"};
  Program client(Tamblin_PATH, options);
  ASSERT_TRUE(client.WaitForOutput(PROMPT));
  client.Write("queued\n");
  EXPECT_FALSE(client.WaitForOutput("queued\n", 300ms));
  busy = ScopedFd();
  EXPECT_TRUE(client.WaitForOutput("queued\n"));
  client.Write("\n");
  auto status = client.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 0);
  EXPECT_TRUE(mossek.WaitForOutput("Received 6 bytes\n"
                                   "The client broke the connection\n"));
}

}  // namespace
