// Tamblin against servers that misbehave: it ends where its documentation says
// a failed call ends it, by its own exit and never by a signal, and otherwise
// prints exactly what each single read brought, nothing lost or doubled.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;
using test::PROMPT;

class TamblinFaults : public test::NetworkTest {
 protected:
  // Starts the client against the fake server and gives it `input`.
  void Run(const std::string& input) {
    client_.emplace(
        Tamblin_PATH,
        test::StartOptions{.args = {"127.0.0.1", std::to_string(PORT)}});
    ASSERT_TRUE(client_->WaitForOutput(PROMPT));
    client_->Write(input);
    client_->CloseInput();
    status_ = client_->Wait(20s);
    ASSERT_TRUE(status_.has_value()) << "still running";
  }
  // The reply lines printed after the prompt, before `end` (if given).
  std::vector<std::string> Replies(const std::string& end = "") {
    std::string output = client_->Output();
    output = output.substr(output.find(PROMPT) + PROMPT.size());
    if (!end.empty() && output.size() >= end.size() &&
        output.compare(output.size() - end.size(), end.size(), end) == 0)
      output.resize(output.size() - end.size());
    return test::SplitLines(output);
  }
  std::optional<test::Program> client_;
  std::optional<int> status_;
};

TEST_F(TamblinFaults, AServerThatResetsEndsItWithTheRecvReport) {
  test::FakeTcpServer server([](int client) {
    (void)test::ReceiveBytes(client, 5);
    // Closed with no lingering when this returns: a reset, not an end.
    linger abort_on_close{1, 0};
    setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_on_close,
               sizeof abort_on_close);
  });
  Run("hello\nnever answered\n");
  EXPECT_TRUE(test::ExitedWith(status_, 1));
  EXPECT_EQ(client_->Errors(), "recv(): Connection reset by peer\n");
}

// Servers whose replies do not match the lines one to one. Whatever they do,
// each line is answered by what one read returns: never empty while the
// connection is open, at most 1024 bytes, and the printed replies together
// are the start of what the server sent, in order.
struct StreamCase {
  const char* name;
  std::vector<std::string> lines;
  // Turns the bytes of one line into what the server sends back, and how
  // many bytes it sends at a time.
  std::string (*answer)(const std::string&);
  size_t piece;
  std::string first_reply;  // when the first reply is known exactly
};

void PrintTo(const StreamCase& row, std::ostream* out) { *out << row.name; }

std::string Same(const std::string& line) { return line; }
std::string ThreeTimes(const std::string& line) { return line + line + line; }

class TamblinStreams : public TamblinFaults,
                       public ::testing::WithParamInterface<StreamCase> {};

TEST_P(TamblinStreams, PrintsWhatEachReadBroughtInOrder) {
  const StreamCase& row = GetParam();
  std::string sent;  // what the server sent, read once its thread has ended
  std::string input;
  for (const std::string& line : row.lines) input += line + "\n";
  {
    test::FakeTcpServer server([&](int client) {
      for (int round = 0; round < 200; ++round) {
        std::string line = test::ReceiveBytes(client, 4096, 50ms);
        if (line.empty()) {
          if (test::WaitForEnd(client, 1ms)) return;
          continue;
        }
        std::string answer = row.answer(line);
        for (size_t at = 0; at < answer.size(); at += row.piece) {
          std::string piece = answer.substr(at, row.piece);
          if (!test::SendBytes(client, piece)) return;
          sent += piece;
          if (row.piece < answer.size()) std::this_thread::sleep_for(20ms);
        }
      }
    });
    Run(input + "\n");
  }
  if (HasFatalFailure()) return;
  EXPECT_TRUE(test::ExitedWith(status_, 0));
  std::vector<std::string> replies = Replies(test::EMPTY_LINE_END);
  ASSERT_EQ(replies.size(), row.lines.size());
  std::string printed;
  for (const std::string& reply : replies) {
    EXPECT_FALSE(reply.empty());
    EXPECT_LE(reply.size(), 1024u);
    printed += reply;
  }
  EXPECT_EQ(sent.substr(0, printed.size()), printed);
  if (!row.first_reply.empty()) {
    EXPECT_EQ(replies[0], row.first_reply);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TamblinStreams,
    ::testing::ValuesIn(std::vector<StreamCase>{
        {"SlowOneByteAtATime", {"alpha", "bravo", "charlie"}, Same, 1, ""},
        {"MoreThanAsked",
         {test::Letters(700), "second", "third"},
         ThreeTimes,
         1 << 20,
         ThreeTimes(test::Letters(700)).substr(0, 1024)},
    }),
    [](const ::testing::TestParamInfo<StreamCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
