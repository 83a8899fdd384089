// Brannix against clients that misbehave and a connection flood: a fault ends
// at most its own child, the parent goes on, and the clients that behave lose
// and gain no byte.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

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
  // Until the parent has no child left.
  bool ChildrenGone() {
    return test::PollUntil(
        [&] { return test::TakeCensus(server_->pid()).children == 0; }, 30s);
  }
  std::optional<test::Program> server_;
};

const std::vector<std::string> A_CLIENTS_END = {
    "recv(): Connection reset by peer", "send(): Connection reset by peer",
    "send(): Broken pipe"};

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

}  // namespace
