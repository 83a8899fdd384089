// The TCP servers against clients that misbehave and a connection flood.
// What a fault ends is the program's own (tests/support/programs.h): the
// whole server for Mossek and Quorvel, which serve every client in one
// process, only the faulty client's child for Brannix. Otherwise every
// server goes on, and the clients that behave lose and gain no byte.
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
#include "tests/support/programs.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;
using test::ScopedFd;

// A failed exchange with a client that has gone: the read meets its reset,
// or the send meets the reset or the closed socket.
const std::vector<std::string> A_CLIENTS_END = {
    "recv(): Connection reset by peer", "send(): Connection reset by peer",
    "send(): Broken pipe"};

class TcpServerFaults : public test::NetworkTest {
 protected:
  explicit TcpServerFaults(const test::SuiteProgram& program)
      : program_(program) {}

  // The server, its output in a file: long echoes print thousands of lines.
  // Where a fault ends only a child, the server has first served one client
  // to its end, so that what a first fork sets up is counted in the census
  // that the end is compared with.
  void Start() {
    server_.emplace(program_.path(),
                    test::StartOptions{.args = test::Arguments(program_),
                                       .output_to_file = true});
    if (program_.fault_ends != test::FaultEnds::CHILD) return;
    {
      ScopedFd first = test::ConnectTcp();
      ASSERT_TRUE(test::SendBytes(first.get(), "warm"));
      ASSERT_EQ(test::ReceiveBytes(first.get(), 4), "warm");
    }
    ASSERT_TRUE(ChildrenGone());
    before_ = test::TakeCensus(server_->pid());
  }

  // A client being served, confirmed by an echo.
  ScopedFd Served() {
    ScopedFd client = test::ConnectTcp();
    EXPECT_TRUE(test::SendBytes(client.get(), "in"));
    EXPECT_EQ(test::ReceiveBytes(client.get(), 2), "in");
    return client;
  }
  // Mossek serves one client at a time: the next waits in the listen queue.
  bool OneAtATime() const { return program_.clients_at_once == 1; }
  // A server that a fault ends serves every client in its one process.
  bool OneProcessServesAll() const {
    return program_.fault_ends == test::FaultEnds::SERVER;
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
  int Descriptors() { return test::TakeCensus(server_->pid()).descriptors; }

  // What the faults of `faults` clients ended, as the table says, each
  // with one report. A server that ends (by its own exit, with status 1, at
  // the first fault) ends the clients that it held or queued, `others`; a
  // child that ends leaves them served, and once they have gone the server
  // holds what it held before.
  void ExpectTheFaultEnded(std::vector<ScopedFd>& others, size_t faults) {
    if (OneProcessServesAll()) {
      EXPECT_TRUE(test::ExitedWith(server_->Wait(10s), 1));
      for (ScopedFd& other : others) EXPECT_TRUE(test::WaitForEnd(other.get()));
    } else {
      for (ScopedFd& other : others) {
        EXPECT_TRUE(test::SendBytes(other.get(), "on"));
        EXPECT_EQ(test::ReceiveBytes(other.get(), 2), "on");
      }
      others.clear();
      ASSERT_TRUE(ChildrenGone());
      EXPECT_TRUE(server_->Running());
      EXPECT_EQ(Descriptors(), before_.descriptors);
    }
    const std::string errors = server_->Errors();
    EXPECT_TRUE(errors.ends_with('\n')) << errors;
    std::vector<std::string> reports = test::SplitLines(errors);
    EXPECT_EQ(reports.size(), faults) << errors;
    for (const std::string& report : reports)
      EXPECT_NE(std::find(A_CLIENTS_END.begin(), A_CLIENTS_END.end(), report),
                A_CLIENTS_END.end())
          << report;
  }

  const test::SuiteProgram& program_;
  std::optional<test::Program> server_;
  test::Census before_;
};

class TcpServerFaultTest
    : public TcpServerFaults,
      public ::testing::WithParamInterface<test::SuiteProgram> {
 protected:
  TcpServerFaultTest() : TcpServerFaults(GetParam()) {}
};

TEST_P(TcpServerFaultTest, AClientVanishingMidBlockEndsWhatAFaultEnds) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Closed with echoes unread: the kernel answers the server with a reset,
  // which its next recv or send meets. Mossek queues the other client.
  ScopedFd vanishing = Served();
  std::vector<ScopedFd> others;
  others.push_back(OneAtATime() ? test::ConnectTcp() : Served());
  ASSERT_TRUE(test::SendBytes(vanishing.get(), test::Pattern(1, 256 * 1024)));
  vanishing = ScopedFd();
  ExpectTheFaultEnded(others, 1);
}

TEST_P(TcpServerFaultTest, AClientThatSendsWithoutReadingLosesNoByte) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ScopedFd hog = Served();
  ScopedFd other = OneAtATime() ? test::ConnectTcp() : Served();
  // 64 MiB is far more than the socket buffers on both sides hold, so the
  // server (or the hog's child) ends up blocked in its send until the hog
  // reads. Push until the buffers take nothing more.
  const std::string hog_bytes = test::Pattern(2, 64 << 20);
  const size_t pushed = test::SendUntilStuck(hog.get(), hog_bytes);
  ASSERT_LT(pushed, hog_bytes.size()) << "the buffers took everything";
  // The other client sends, and half-closes meanwhile.
  const std::string other_bytes = test::Pattern(3, 5000);
  ASSERT_TRUE(test::SendBytes(other.get(), other_bytes));
  shutdown(other.get(), SHUT_WR);
  if (OneProcessServesAll()) {
    // Stuck in the hog's send, the server holds the other client up.
    EXPECT_EQ(test::ReceiveBytes(other.get(), 1, 300ms), "");
  } else {
    // Only the hog's own child is stuck.
    EXPECT_TRUE(test::ReceiveBytes(other.get(), other_bytes.size() + 1, 10s) ==
                other_bytes);
    EXPECT_TRUE(test::WaitForEnd(other.get()));
  }

  // The hog now reads while it sends the rest, and gets its whole stream in
  // order; then the other client is served, intact.
  std::string back = test::Exchange(hog.get(), hog_bytes, 60s, nullptr, pushed);
  EXPECT_EQ(back.size(), hog_bytes.size());
  EXPECT_TRUE(back == hog_bytes) << "the hog's echo differs";
  shutdown(hog.get(), SHUT_WR);
  EXPECT_TRUE(test::WaitForEnd(hog.get()));
  if (OneProcessServesAll()) {
    EXPECT_TRUE(test::ReceiveBytes(other.get(), other_bytes.size() + 1, 10s) ==
                other_bytes);
    EXPECT_TRUE(test::WaitForEnd(other.get()));
  }
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
}

TEST_P(TcpServerFaultTest, AConnectionFloodLeavesTheClientsThatBehaveServed) {
  if (program_.clients_at_once > 1) {
    SKIP_UNDER_PREFIX("valgrind",
                      "counts the server's descriptors, valgrind's among them");
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  // Clients being served as the flood comes, each streaming meanwhile: as
  // many as the server serves at once, four at most.
  std::vector<ScopedFd> held;
  for (int i = 0; i < (OneAtATime() ? 1 : 4); ++i) held.push_back(Served());
  std::vector<std::string> echoed(held.size());
  std::vector<std::thread> streams;
  for (size_t i = 0; i < held.size(); ++i)
    streams.emplace_back([&, i] {
      echoed[i] =
          test::Exchange(held[i].get(), test::Pattern(10 + i, 1 << 20), 60s);
    });
  // Far more connection attempts than the listen queue holds, all at once.
  // A table's free slots take some, the rest are turned away or wait.
  int most_descriptors = 0;
  std::vector<ScopedFd> flood = test::FloodConnections(PORT, 1000, [&](int i) {
    if (i % 50 == 0)
      most_descriptors = std::max(most_descriptors, Descriptors());
  });
  for (std::thread& stream : streams) stream.join();
  ASSERT_EQ(flood.size(), 1000u);
  for (size_t i = 0; i < held.size(); ++i)
    EXPECT_TRUE(echoed[i] == test::Pattern(10 + i, 1 << 20)) << "client " << i;
  // With the flood there, the held clients are still served in full.
  const std::string during = test::Pattern(4, 100000);
  for (ScopedFd& client : held)
    EXPECT_TRUE(test::Exchange(client.get(), during, 20s) == during);
  if (program_.clients_at_once > 1) {
    // Standard streams, listening socket, a full table and one being turned
    // away.
    EXPECT_LE(most_descriptors, 3 + 1 + program_.clients_at_once + 1);
  }
  if (program_.clients_at_once == 0) {
    // With no limit of its own, the server serves a client that comes now.
    ScopedFd newcomer = test::ConnectTcp(PORT, 30s);
    const std::string bytes = test::Pattern(5, 200000);
    EXPECT_TRUE(test::Exchange(newcomer.get(), bytes, 30s) == bytes);
  }

  // Then the flood goes away at once: with a reset where a reset ends no
  // more than a child, so that no half-open connection keeps a child waiting
  // for a client that is gone; elsewhere a reset would end the server.
  if (!OneProcessServesAll()) {
    for (ScopedFd& socket_fd : flood) test::ResetConnection(socket_fd);
  }
  flood.clear();
  // A table of clients keeps the held ones, to show that the flood's slots
  // free up beside them: the server sees each end, some only once the kernel
  // has retried a handshake.
  if (program_.clients_at_once > 1) {
    EXPECT_TRUE(test::PollUntil(
        [&] { return Descriptors() <= 3 + 1 + static_cast<int>(held.size()); },
        20s))
        << Descriptors() << " descriptors still open";
  } else {
    held.clear();
  }
  if (!OneProcessServesAll()) {
    ASSERT_TRUE(ChildrenGone());
  }
  // Whatever of the flood was queued is accepted and ends; the clients that
  // come after it (as many as fit beside the held ones) are served in full.
  const size_t later_count =
      program_.clients_at_once == 0
          ? 1
          : static_cast<size_t>(program_.clients_at_once) - held.size();
  std::vector<ScopedFd> later;
  for (size_t i = 0; i < later_count; ++i) {
    later.push_back(test::ConnectTcp());
    const std::string bytes = test::Pattern(30 + i, 200000);
    EXPECT_TRUE(test::Exchange(later.back().get(), bytes, 30s) == bytes)
        << "later client " << i;
  }
  for (ScopedFd& client : later) {
    shutdown(client.get(), SHUT_WR);
    EXPECT_TRUE(test::WaitForEnd(client.get(), 10s));
  }
  EXPECT_TRUE(server_->Running());
  if (OneProcessServesAll()) {
    EXPECT_EQ(server_->Errors(), "");
    return;
  }
  later.clear();
  ASSERT_TRUE(ChildrenGone());
  const test::Census census = test::TakeCensus(server_->pid());
  EXPECT_EQ(census.descriptors, before_.descriptors);
  EXPECT_EQ(census.zombies, 0);
  // A child whose client reset reports it and ends; no other report.
  for (const std::string& report : test::SplitLines(server_->Errors()))
    EXPECT_EQ(report, "recv(): Connection reset by peer");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, TcpServerFaultTest,
    ::testing::ValuesIn(test::ProgramsServing({test::Serves::TCP_ECHO})),
    test::ProgramName);

// Brannix alone serves misbehaving clients all at once: each fault ends only
// its own child.
class BrannixFaults : public TcpServerFaults {
 protected:
  BrannixFaults() : TcpServerFaults(test::ProgramNamed("Brannix")) {}
};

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
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *number = std::stoul(digits);
  return true;
}

TEST_F(BrannixFaults, MisbehavingClientsEndOnlyTheirOwnChildren) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ScopedFd good = test::ConnectTcp();

  ScopedFd resetting = test::ConnectTcp();
  ScopedFd vanishing = test::ConnectTcp();
  ScopedFd hog = test::ConnectTcp();
  ScopedFd half_closing = test::ConnectTcp();
  ASSERT_TRUE(test::SendBytes(resetting.get(), "abc"));
  ASSERT_EQ(test::ReceiveBytes(resetting.get(), 3), "abc");
  test::ResetConnection(resetting);
  ASSERT_TRUE(test::SendBytes(vanishing.get(), test::Pattern(1, 256 * 1024)));
  vanishing = ScopedFd();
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
  half_closing = ScopedFd();
  // Two children failed, each with one report; the parent stayed.
  std::vector<ScopedFd> others;
  others.push_back(std::move(hog));
  others.push_back(std::move(good));
  ExpectTheFaultEnded(others, 2);
}

// With its output in a file, parent and children write to one open file. Six
// children echoing 300 KB at once print far more than a stdio buffer holds:
// still every line arrives whole, the parent's lines once each.
TEST_F(BrannixFaults, ARedirectedLogKeepsTheLinesOfEveryProcessWhole) {
  constexpr int CLIENTS = 6;
  constexpr size_t BYTES = 300 * 1024;
  server_.emplace(program_.path(),
                  test::StartOptions{.args = test::Arguments(program_),
                                     .output_to_file = true});
  {
    std::vector<ScopedFd> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(test::ConnectTcp());
    std::vector<std::string> echoed(CLIENTS);
    std::vector<std::thread> streams;
    for (int i = 0; i < CLIENTS; ++i)
      streams.emplace_back([&, i] {
        echoed[i] =
            test::Exchange(clients[i].get(), test::Pattern(i, BYTES), 60s);
      });
    for (std::thread& stream : streams) stream.join();
    for (int i = 0; i < CLIENTS; ++i)
      ASSERT_TRUE(echoed[i] == test::Pattern(i, BYTES)) << "client " << i;
  }
  ASSERT_TRUE(ChildrenGone());

  const pid_t parent = server_->pid();
  const std::string output = server_->Output();
  const std::string start = test::StartLines(program_);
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
