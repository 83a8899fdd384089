// Brannix against clients that misbehave and a connection flood: a fault ends
// at most its own child, the parent goes on, and the clients that behave lose
// and gain no byte.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

class BrannixFaults : public test::NetworkTest {
 protected:
  // A server (output in a file) that has served one client to its end, so
  // that what a first fork sets up is counted in `census` already.
  void StartServedOnce(test::Census& census) {
    server_.emplace(Brannix_PATH,
                    test::StartOptions{.args = {std::to_string(PORT)},
                                       .output_to_file = true});
    {
      test::ScopedFd first = test::ConnectTcp();
      ASSERT_TRUE(test::SendBytes(first.get(), "warm"));
      ASSERT_EQ(test::ReceiveBytes(first.get(), 4), "warm");
    }
    ASSERT_TRUE(ChildrenGone());
    census = test::TakeCensus(server_->pid());
  }
  // Until the parent has no child left and is back in its wait, done with
  // the last connection (a child may end before its parent has closed its
  // copy of the socket).
  bool ChildrenGone() {
    return test::PollUntil(
               [&] { return test::TakeCensus(server_->pid()).children == 0; },
               30s) &&
           test::WaitUntilInSelect(server_->pid());
  }
  std::optional<test::Program> server_;
};

const std::vector<std::string> A_CLIENTS_END = {
    "recv(): Connection reset by peer", "send(): Connection reset by peer",
    "send(): Broken pipe"};

// True when `text` is `before`, a decimal number, then `after`; the number
// goes to `number`.
bool NumberBetween(std::string_view text, std::string_view before,
                   std::string_view after, size_t* number) {
  if (text.size() <= before.size() + after.size() ||
      text.compare(0, before.size(), before) != 0 ||
      text.compare(text.size() - after.size(), after.size(), after) != 0)
    return false;
  std::string digits(
      text.substr(before.size(), text.size() - before.size() - after.size()));
  if (digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *number = std::stoul(digits);
  return true;
}

TEST_F(BrannixFaults, MisbehavingClientsEndOnlyTheirOwnChildren) {
  // Output in a file: the hog's echo prints thousands of lines.
  test::Census before;
  ASSERT_NO_FATAL_FAILURE(StartServedOnce(before));
  test::ScopedFd good = test::ConnectTcp();

  test::ScopedFd resetting = test::ConnectTcp();
  test::ScopedFd vanishing = test::ConnectTcp();
  test::ScopedFd hog = test::ConnectTcp();
  test::ScopedFd half_closing = test::ConnectTcp();
  ASSERT_TRUE(test::SendBytes(resetting.get(), "abc"));
  ASSERT_EQ(test::ReceiveBytes(resetting.get(), 3), "abc");
  test::ResetConnection(resetting);
  ASSERT_TRUE(test::SendBytes(vanishing.get(), test::Pattern(1, 256 * 1024)));
  vanishing = test::ScopedFd();
  // The hog sends far more than the buffers hold without reading: its child
  // blocks in send, and nobody else notices.
  const std::string hog_bytes = test::Pattern(2, 64 << 20);
  const size_t pushed = test::SendUntilStuck(hog.get(), hog_bytes);
  ASSERT_LT(pushed, hog_bytes.size());
  const std::string half_bytes = test::Pattern(3, 100000);
  ASSERT_TRUE(test::SendBytes(half_closing.get(), half_bytes));
  shutdown(half_closing.get(), SHUT_WR);

  const std::string good_bytes = test::Pattern(4, 1 << 20);
  EXPECT_TRUE(test::Exchange(good.get(), good_bytes, 30s) == good_bytes);
  EXPECT_TRUE(test::ReceiveBytes(half_closing.get(), half_bytes.size(), 30s) ==
              half_bytes);
  EXPECT_TRUE(test::WaitForEnd(half_closing.get()));
  EXPECT_TRUE(test::Exchange(hog.get(), hog_bytes, 60s, nullptr, pushed) ==
              hog_bytes);
  hog = test::ScopedFd();
  good = test::ScopedFd();
  half_closing = test::ScopedFd();
  ASSERT_TRUE(ChildrenGone());

  // Two children failed, each with one report; the parent stayed.
  std::vector<std::string> reports = test::SplitLines(server_->Errors());
  ASSERT_EQ(reports.size(), 2u) << server_->Errors();
  for (const std::string& report : reports)
    EXPECT_NE(std::find(A_CLIENTS_END.begin(), A_CLIENTS_END.end(), report),
              A_CLIENTS_END.end())
        << report;
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(test::TakeCensus(server_->pid()).descriptors, before.descriptors);
}

TEST_F(BrannixFaults, AConnectionFloodLeavesNothingBehind) {
  test::Census before;
  ASSERT_NO_FATAL_FAILURE(StartServedOnce(before));
  {
    std::vector<test::ScopedFd> flood = test::FloodConnections(PORT, 1000);
    ASSERT_EQ(flood.size(), 1000u);
    test::ScopedFd during = test::ConnectTcp(PORT, 30s);
    const std::string bytes = test::Pattern(5, 200000);
    EXPECT_TRUE(test::Exchange(during.get(), bytes, 30s) == bytes);
    // All of them go away at once, with a reset, so that no half-open
    // connection keeps a child waiting for a client that is gone.
    for (test::ScopedFd& socket_fd : flood) test::ResetConnection(socket_fd);
  }
  ASSERT_TRUE(ChildrenGone());
  test::ScopedFd after = test::ConnectTcp();
  const std::string bytes = test::Pattern(6, 200000);
  EXPECT_TRUE(test::Exchange(after.get(), bytes, 30s) == bytes);
  after = test::ScopedFd();
  ASSERT_TRUE(ChildrenGone());
  const test::Census census = test::TakeCensus(server_->pid());
  EXPECT_EQ(census.descriptors, before.descriptors);
  EXPECT_EQ(census.zombies, 0);
  // A child whose client reset reports it and ends; no other report.
  for (const std::string& report : test::SplitLines(server_->Errors()))
    EXPECT_EQ(report, "recv(): Connection reset by peer");
  EXPECT_TRUE(server_->Running());
}

// With its output in a file, parent and children write to one open file. Six
// children echoing 300 KB at once print far more than a stdio buffer holds:
// still every line arrives whole, the parent's lines once each.
TEST_F(BrannixFaults, ARedirectedLogKeepsTheLinesOfEveryProcessWhole) {
  constexpr int CLIENTS = 6;
  constexpr size_t BYTES = 300 * 1024;
  server_.emplace(Brannix_PATH,
                  test::StartOptions{.args = {std::to_string(PORT)},
                                     .output_to_file = true});
  {
    std::vector<test::ScopedFd> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(test::ConnectTcp());
    std::vector<std::string> echoed(CLIENTS);
    std::vector<std::thread> streams;
    for (int i = 0; i < CLIENTS; ++i)
      streams.emplace_back([&, i] {
        echoed[i] = test::Exchange(clients[i].get(), test::Pattern(i, BYTES),
                                   60s);
      });
    for (std::thread& stream : streams) stream.join();
    for (int i = 0; i < CLIENTS; ++i)
      ASSERT_TRUE(echoed[i] == test::Pattern(i, BYTES)) << "client " << i;
  }
  ASSERT_TRUE(ChildrenGone());

  const pid_t parent = server_->pid();
  const std::string output = server_->Output();
  const std::string start =
      test::BRANNIX_BANNER + test::SocketLine("TCP", 3) + test::PortLine(PORT);
  ASSERT_EQ(output.substr(0, start.size()), start);
  EXPECT_TRUE(output.ends_with('\n')) << "the last line is not whole";
  std::vector<std::string> lines =
      test::SplitLines(std::string_view(output).substr(start.size()));
  int parent_lines = 0;
  std::map<pid_t, size_t> received;  // bytes each child reported
  std::map<pid_t, int> ends;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto [printer, message] = test::SplitPrefix(lines[i]);
    size_t number = 0;
    if (printer == 0) {
      ADD_FAILURE() << "broken line " << i << ": " << lines[i];
    } else if (printer == parent) {
      EXPECT_TRUE(message == "Waiting for connection" ||
                  message == "Forking..." ||
                  NumberBetween(message,
                                "Received a TCP connection on socket 4 "
                                "from 127.0.0.1 port ",
                                "", &number) ||
                  NumberBetween(message, "Created child process with PID=", "",
                                &number))
          << "broken line " << i << ": " << lines[i];
      ++parent_lines;
    } else if (NumberBetween(message, "Received ", " bytes", &number)) {
      received[printer] += number;
    } else if (message == "The client broke the connection") {
      ++ends[printer];
    } else {
      EXPECT_EQ(message, "This is the child process working with socket 4")
          << "broken line " << i << ": " << lines[i];
    }
  }
  // Four lines per connection and the wait before each, and the last wait.
  EXPECT_EQ(parent_lines, 4 * CLIENTS + 1);
  EXPECT_EQ(received.size(), static_cast<size_t>(CLIENTS));
  for (const auto& [child, bytes] : received) {
    EXPECT_EQ(bytes, BYTES) << "child " << child;
    EXPECT_EQ(ends[child], 1) << "child " << child;
  }
}

}  // namespace
