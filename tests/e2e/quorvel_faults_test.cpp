// Quorvel against clients that misbehave and a connection flood. A failure on
// one client's socket ends the whole server, as documented; a client that
// does not read holds everyone up but costs nobody a byte.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

class QuorvelFaults : public test::NetworkTest {
 protected:
  void SetUp() override {
    // Output in a file: long echoes print thousands of lines.
    server_.emplace(Quorvel_PATH,
                    test::StartOptions{.args = {std::to_string(PORT)},
                                       .output_to_file = true});
  }
  // A held client, confirmed by an echo.
  test::ScopedFd Held() {
    test::ScopedFd client = test::ConnectTcp();
    EXPECT_TRUE(test::SendBytes(client.get(), "in"));
    EXPECT_EQ(test::ReceiveBytes(client.get(), 2), "in");
    return client;
  }
  int Descriptors() { return test::TakeCensus(server_->pid()).descriptors; }
  std::optional<test::Program> server_;
};

TEST_F(QuorvelFaults, AClientVanishingMidBlockEndsTheServerAndEveryClient) {
  test::ScopedFd other = Held();
  test::ScopedFd vanishing = Held();
  ASSERT_TRUE(test::SendBytes(vanishing.get(), test::Pattern(1, 256 * 1024)));
  vanishing = test::ScopedFd();
  std::optional<int> status = server_->Wait(10s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::vector<std::string> allowed = {
      "recv(): Connection reset by peer\n",
      "send(): Connection reset by peer\n", "send(): Broken pipe\n"};
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), server_->Errors()),
            allowed.end())
      << server_->Errors();
  EXPECT_TRUE(test::WaitForEnd(other.get()));
}

TEST_F(QuorvelFaults, AClientThatDoesNotReadHoldsUpOthersButNoByteIsLost) {
  test::ScopedFd hog = Held();
  test::ScopedFd other = Held();
  const std::string hog_bytes = test::Pattern(2, 64 << 20);
  const size_t pushed = test::SendUntilStuck(hog.get(), hog_bytes);
  ASSERT_LT(pushed, hog_bytes.size()) << "the buffers took everything";
  // The server is stuck in the hog's send: the other client waits, and
  // half-closes meanwhile.
  const std::string other_bytes = test::Pattern(3, 5000);
  ASSERT_TRUE(test::SendBytes(other.get(), other_bytes));
  shutdown(other.get(), SHUT_WR);
  EXPECT_EQ(test::ReceiveBytes(other.get(), 1, 300ms), "");
  EXPECT_TRUE(test::Exchange(hog.get(), hog_bytes, 60s, nullptr, pushed) ==
              hog_bytes);
  EXPECT_TRUE(test::ReceiveBytes(other.get(), other_bytes.size(), 10s) ==
              other_bytes);
  EXPECT_TRUE(test::WaitForEnd(other.get()));
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
}

TEST_F(QuorvelFaults, AConnectionFloodLeavesTheHeldClientsIntact) {
  std::vector<test::ScopedFd> held;
  for (int i = 0; i < 4; ++i) held.push_back(Held());
  std::vector<std::string> echoed(held.size());
  std::vector<std::thread> streams;
  for (size_t i = 0; i < held.size(); ++i)
    streams.emplace_back([&, i] {
      echoed[i] =
          test::Exchange(held[i].get(), test::Pattern(10 + i, 1 << 20), 60s);
    });
  // Some of the flood fill the table's free slots, the rest are turned away;
  // then all of them go away at once.
  int most_descriptors = 0;
  size_t flooded = test::FloodConnections(PORT, 1000, [&](int i) {
                     if (i % 50 == 0)
                       most_descriptors =
                           std::max(most_descriptors, Descriptors());
                   }).size();
  for (std::thread& stream : streams) stream.join();
  EXPECT_EQ(flooded, 1000u);
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_TRUE(echoed[i] == test::Pattern(10 + i, 1 << 20)) << "client " << i;
  // Standard streams, listening socket, 16 held and one being turned away.
  EXPECT_LE(most_descriptors, 3 + 1 + 16 + 1);
  // The flood's slots free up again (the server sees each end, some only once
  // the kernel has retried a handshake): twelve new clients fit beside the
  // four.
  EXPECT_TRUE(test::PollUntil([&] { return Descriptors() <= 3 + 1 + 4; }, 20s))
      << Descriptors() << " descriptors still open";
  std::vector<test::ScopedFd> later;
  for (int i = 0; i < 12; ++i) {
    later.push_back(test::ConnectTcp());
    const std::string bytes = test::Pattern(30 + i, 3000);
    EXPECT_TRUE(test::Exchange(later.back().get(), bytes, 20s) == bytes)
        << "later client " << i;
  }
  EXPECT_TRUE(server_->Running());
}

}  // namespace
