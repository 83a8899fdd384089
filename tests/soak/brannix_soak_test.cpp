// Brannix under connection churn: 10 000 short connections, 200 at a time,
// every byte verified; the parent ends as it began, with the same descriptors,
// no children, no zombies, and no memory grown with the connections.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/figures.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

constexpr int AT_A_TIME = 200;
constexpr int WARM_UP = 20;

class BrannixSoak : public test::NetworkTest {};

// Connects `count` clients at once, has each send its own bytes and
// half-close, then checks that each gets them all back and the end.
void ServeBatch(int first, int count, size_t* bytes_verified) {
  std::vector<test::ScopedFd> clients;
  std::vector<std::string> payloads;
  for (int i = first; i < first + count; ++i) {
    clients.push_back(test::ConnectTcp(PORT, 30s));
    ASSERT_NE(clients.back().get(), -1) << "connection " << i;
    payloads.push_back(test::Pattern(i, 1 + (i * 53) % 3000));
    ASSERT_TRUE(test::SendBytes(clients.back().get(), payloads.back()));
    shutdown(clients.back().get(), SHUT_WR);
  }
  for (int i = 0; i < count; ++i) {
    std::string echoed =
        test::ReceiveBytes(clients[i].get(), payloads[i].size(), 30s);
    ASSERT_TRUE(echoed == payloads[i]) << "connection " << first + i;
    ASSERT_TRUE(test::WaitForEnd(clients[i].get())) << first + i;
    *bytes_verified += echoed.size();
  }
}

TEST_F(BrannixSoak, TenThousandConnectionsLeaveTheParentAsItWas) {
  const int total = test::SoakCount(10000, 400);
  // Output in a file: every child's lines reach it when the child ends.
  test::Program server(
      Brannix_PATH, {.args = {std::to_string(PORT)}, .output_to_file = true});
  size_t bytes_verified = 0;
  // Warm up, so that what the first connections touch once (the output
  // buffer, stack pages) is counted before, not as growth.
  ServeBatch(0, WARM_UP, &bytes_verified);
  if (HasFatalFailure()) return;
  // No child left, and the parent back in its wait, done with the last
  // connection.
  auto settled = [&](int children) {
    return test::PollUntil(
               [&] {
                 return test::TakeCensus(server.pid()).children == children;
               },
               30s) &&
           test::WaitUntilInSelect(server.pid());
  };
  ASSERT_TRUE(settled(0));
  const test::Census before = test::TakeCensus(server.pid());

  for (int first = WARM_UP; first < WARM_UP + total; first += AT_A_TIME) {
    ServeBatch(first, std::min(AT_A_TIME, WARM_UP + total - first),
               &bytes_verified);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(settled(0)) << "children left: "
                          << test::TakeCensus(server.pid()).children;
  const test::Census after = test::TakeCensus(server.pid());
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.children, 0);
  EXPECT_EQ(after.zombies, 0);
  // Not a byte per connection: a leak of even the smallest allocation (32
  // bytes with glibc) in each would add total / 32 KiB; the parent may grow
  // by a quarter of that, or two pages, whichever is more.
  EXPECT_LE(after.resident_kib - before.resident_kib,
            std::max<long>(8, total / 128))
      << test::Describe(before) << " before, " << test::Describe(after)
      << " after";

  // Every child told its story once: created, working, ended. Each line is
  // written as it is printed, so one more connection's lines are all there
  // too.
  ServeBatch(WARM_UP + total, 1, &bytes_verified);
  ASSERT_TRUE(settled(0));
  std::string output = server.Output();
  const size_t connections = static_cast<size_t>(WARM_UP + total);
  EXPECT_EQ(test::CountOf(output, "] Created child process with PID="),
            connections + 1);
  EXPECT_EQ(test::CountOf(output, "] This is the child process working"),
            connections + 1);
  EXPECT_EQ(test::CountOf(output, "] The client broke the connection\n"),
            connections + 1);
  EXPECT_EQ(test::CountOf(output, "Error! Can't fork!"), 0u);
  EXPECT_EQ(server.Errors(), "");
  test::Figure("Brannix: " + std::to_string(connections + 1) +
               " connections served (" + std::to_string(total) +
               " between the two counts), " + std::to_string(AT_A_TIME) +
               " at a time, " +
               std::to_string(bytes_verified) +
               " bytes echoed and verified; parent before: " +
               test::Describe(before) + "; after: " + test::Describe(after));
}

}  // namespace
