// Quorvel with its table full: 16 clients stream 1 MiB each at once while 2000
// more connect and are turned away. Every held client gets its own bytes back,
// none waits long for its echo while all are busy, and the server never holds
// more than 16.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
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

constexpr int MAX_CLIENTS = 16;
constexpr size_t STREAM_BYTES = 1 << 20;
// A bound on the wait for an echo, generous for a loaded two-core machine
// and a sanitizer build; a starved client waits until the others are done.
constexpr auto LONGEST_ALLOWED_WAIT = 5s;
// Standard streams, the listening socket, the table, and one just accepted
// that is about to be closed.
constexpr int MOST_DESCRIPTORS = 3 + 1 + MAX_CLIENTS + 1;

class QuorvelSoak : public test::NetworkTest {};

TEST_F(QuorvelSoak, SixteenStreamsWhileOthersAreTurnedAway) {
  const int turned_away_target = test::SoakCount(2000, 100);
  // Output in a file: 16 MiB of echo prints some 16 000 lines.
  test::Program server(
      Quorvel_PATH, {.args = {std::to_string(PORT)}, .output_to_file = true});
  // Fill the table one by one, each client confirmed by an echo.
  std::vector<test::ScopedFd> held;
  for (int i = 0; i < MAX_CLIENTS; ++i) {
    held.push_back(test::ConnectTcp());
    ASSERT_TRUE(test::SendBytes(held.back().get(), "in"));
    ASSERT_EQ(test::ReceiveBytes(held.back().get(), 2), "in") << "client " << i;
  }

  std::vector<std::string> echoed(MAX_CLIENTS);
  std::vector<std::chrono::microseconds> longest(MAX_CLIENTS);
  std::vector<std::thread> streams;
  for (int i = 0; i < MAX_CLIENTS; ++i) {
    streams.emplace_back([&, i] {
      echoed[i] = test::Exchange(held[i].get(), test::Pattern(i, STREAM_BYTES),
                                 120s, &longest[i]);
    });
  }
  // Meanwhile more clients come, one at a time, and each is turned away
  // without a byte.
  int turned_away = 0;
  int most_descriptors = 0;
  for (int i = 0; i < turned_away_target; ++i) {
    test::ScopedFd extra = test::ConnectTcp();
    if (extra.get() == -1) break;
    test::SendBytes(extra.get(), "x");
    if (test::ReadToEnd(extra.get(), 10s) != "") break;
    ++turned_away;
    if (i % 20 == 0)
      most_descriptors = std::max(most_descriptors,
                                  test::TakeCensus(server.pid()).descriptors);
  }
  for (std::thread& stream : streams) stream.join();

  size_t bytes_verified = 0;
  std::chrono::microseconds longest_wait{0};
  for (int i = 0; i < MAX_CLIENTS; ++i) {
    EXPECT_TRUE(echoed[i] == test::Pattern(i, STREAM_BYTES))
        << "client " << i << " got " << echoed[i].size() << " bytes back";
    bytes_verified += echoed[i].size();
    EXPECT_LT(longest[i], LONGEST_ALLOWED_WAIT) << "client " << i;
    longest_wait = std::max(longest_wait, longest[i]);
  }
  EXPECT_EQ(turned_away, turned_away_target)
      << "an extra client was echoed or not turned away";
  EXPECT_LE(most_descriptors, MOST_DESCRIPTORS);

  // The table empties, and a client after them is held and served; its echo
  // also pushes the server's buffered lines out to the file.
  held.clear();
  test::ScopedFd last = test::ConnectTcp();
  const std::string last_bytes = test::Pattern(99, 256 * 1024);
  EXPECT_TRUE(test::Exchange(last.get(), last_bytes, 30s) == last_bytes);
  std::string output = server.Output();
  EXPECT_EQ(test::CountOf(output, "Received a TCP connection"),
            static_cast<size_t>(MAX_CLIENTS + turned_away + 1));
  EXPECT_EQ(test::CountOf(output, ": The client broke the connection\n"),
            static_cast<size_t>(MAX_CLIENTS));
  EXPECT_EQ(server.Errors(), "");
  test::Figure("Quorvel: " + std::to_string(MAX_CLIENTS) +
               " clients streamed " + std::to_string(STREAM_BYTES) +
               " bytes each at once, " + std::to_string(bytes_verified) +
               " bytes verified; " + std::to_string(turned_away) +
               " more connections turned away meanwhile; longest wait for an "
               "echo " +
               test::Microseconds(longest_wait) + "; at most " +
               std::to_string(most_descriptors) + " descriptors open");
}

}  // namespace
