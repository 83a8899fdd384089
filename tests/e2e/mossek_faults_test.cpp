// Mossek against clients that misbehave: it ends where its documentation says
// a failed call ends it, and otherwise goes on with no byte lost or doubled.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

class MossekFaults : public test::NetworkTest {
 protected:
  // With `output_to_file` nothing needs to drain the output of a long run,
  // and the port is known to be open once a connection succeeds.
  void Start(bool output_to_file = false) {
    server_.emplace(Mossek_PATH,
                    test::StartOptions{.args = {std::to_string(PORT)},
                                       .output_to_file = output_to_file});
    if (!output_to_file) {
      ASSERT_TRUE(server_->WaitForOutput(test::PortLine(PORT)));
    }
  }
  // The server must end by its own exit with status 1 and exactly one report.
  void ExpectEndedWithOneOf(const std::vector<std::string>& reports) {
    std::optional<int> status = server_->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::string errors = server_->Errors();
    EXPECT_TRUE(std::find(reports.begin(), reports.end(), errors) !=
                reports.end())
        << errors;
  }
  std::optional<test::Program> server_;
};

TEST_F(MossekFaults, AClientVanishingMidBlockEndsItAndTheQueuedClients) {
  Start();
  // Close with echoes unread: the kernel answers the server with a reset,
  // which its next recv or send meets.
  test::ScopedFd vanishing = test::ConnectTcp();
  test::ScopedFd queued = test::ConnectTcp();
  ASSERT_TRUE(test::SendBytes(vanishing.get(), test::Pattern(1, 256 * 1024)));
  vanishing = test::ScopedFd();
  ExpectEndedWithOneOf({"recv(): Connection reset by peer\n",
                        "send(): Connection reset by peer\n",
                        "send(): Broken pipe\n"});
  EXPECT_TRUE(test::WaitForEnd(queued.get()));
}

TEST_F(MossekFaults, AClientThatSendsWithoutReadingHoldsUpOthersButLosesNothing) {
  Start(true);
  // 64 MiB is far more than the socket buffers on both sides hold, so the
  // server ends up blocked in its send until the hog reads. Push until the
  // buffers take nothing more.
  const std::string hog_bytes = test::Pattern(2, 64 << 20);
  test::ScopedFd hog = test::ConnectTcp();
  const size_t pushed = test::SendUntilStuck(hog.get(), hog_bytes);
  ASSERT_LT(pushed, hog_bytes.size()) << "the buffers took everything";

  test::ScopedFd waiting = test::ConnectTcp();
  const std::string waiting_bytes = test::Pattern(3, 3000);
  ASSERT_TRUE(test::SendBytes(waiting.get(), waiting_bytes));
  shutdown(waiting.get(), SHUT_WR);
  EXPECT_EQ(test::ReceiveBytes(waiting.get(), 1, 300ms), "");

  // The hog now reads while it sends the rest, and gets its whole stream in
  // order; then the waiting client is served, intact.
  std::string back = test::Exchange(hog.get(), hog_bytes, 60s, nullptr, pushed);
  EXPECT_EQ(back.size(), hog_bytes.size());
  EXPECT_TRUE(back == hog_bytes) << "the hog's echo differs";
  shutdown(hog.get(), SHUT_WR);
  EXPECT_TRUE(test::WaitForEnd(hog.get()));
  EXPECT_TRUE(test::ReceiveBytes(waiting.get(), waiting_bytes.size() + 1) ==
              waiting_bytes);
  EXPECT_TRUE(test::WaitForEnd(waiting.get()));
  EXPECT_TRUE(server_->Running());
}

TEST_F(MossekFaults, AConnectionFloodLeavesItServingTheClientsThatBehave) {
  Start();
  test::ScopedFd served = test::ConnectTcp();
  // Far more connection attempts than the listen queue holds, all at once,
  // while a client is being served; then they all go away.
  std::vector<test::ScopedFd> flood = test::FloodConnections(PORT, 1000);
  ASSERT_EQ(flood.size(), 1000u);
  const std::string first = test::Pattern(4, 100000);
  EXPECT_TRUE(test::Exchange(served.get(), first, 20s) == first);
  flood.clear();
  served = test::ScopedFd();

  // Whatever of the flood was queued is accepted and ends; a client that
  // comes after it is served in full.
  test::ScopedFd later = test::ConnectTcp();
  const std::string second = test::Pattern(5, 100000);
  EXPECT_TRUE(test::Exchange(later.get(), second, 30s) == second);
  shutdown(later.get(), SHUT_WR);
  EXPECT_TRUE(test::WaitForEnd(later.get(), 10s));
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
}

}  // namespace
