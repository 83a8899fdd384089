#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
using test::ScopedFd;

std::string StartText(int listen_socket) {
  return test::BRANNIX_BANNER + test::SocketLine("TCP", listen_socket) +
         test::PortLine(PORT);
}

// A whole line of process `pid`, as Brannix prefixes it.
std::string Line(pid_t pid, const std::string& text) {
  return "[" + std::to_string(pid) + "] " + text +
         (text.ends_with('\n') ? "" : "\n");
}

std::string Waiting(pid_t parent) {
  return Line(parent, "Waiting for connection");
}

// The parent's lines from accepting a connection on socket 4 (the only one it
// ever holds, as it closes each after the fork) to forking for it.
std::string AcceptedAndForking(pid_t parent, const ScopedFd& client) {
  return Line(parent, test::AcceptedLine(4, test::LocalPort(client.get()))) +
         Line(parent, "Forking...");
}

std::string Created(pid_t parent, pid_t child) {
  return Line(parent,
              "Created child process with PID=" + std::to_string(child));
}

std::string Working(pid_t child) {
  return Line(child, "This is the child process working with socket 4");
}

std::string Received(pid_t child, int count) {
  return Line(child, "Received " + std::to_string(count) + " bytes");
}

std::string Broke(pid_t child) {
  return Line(child, "The client broke the connection");
}

const std::string FORK_FAILED = "Error! Can't fork!\n";

// The whole lines that process `pid` printed, in order; pid 0 stands for the
// lines without a "[pid] " prefix.
std::string LinesOf(std::string_view output, pid_t pid) {
  std::string lines;
  // A last line still without its line end is not whole yet.
  output = output.substr(0, output.rfind('\n') + 1);
  for (const std::string& line : test::SplitLines(output))
    if (test::SplitPrefix(line).pid == pid) lines += line + "\n";
  return lines;
}

// Every process that printed a line, in the order of its first line; 0 for
// the lines without a prefix.
std::vector<pid_t> Printers(const std::string& output) {
  std::vector<pid_t> printers;
  for (const std::string& line : test::SplitLines(output)) {
    pid_t owner = test::SplitPrefix(line).pid;
    if (std::find(printers.begin(), printers.end(), owner) == printers.end())
      printers.push_back(owner);
  }
  return printers;
}

class BrannixTest : public test::NetworkTest {
 protected:
  void SetUp() override {
    // Children that outlive the server come to the test, which can then read
    // their exit status and must reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void TearDown() override {
    server_.reset();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    bool all_ended = test::PollUntil([] {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return test::ChildrenOf(getpid()).empty();
    });
    if (all_ended) return;
    for (pid_t orphan : test::ChildrenOf(getpid())) {
      kill(orphan, SIGKILL);
      waitpid(orphan, nullptr, 0);
    }
    ADD_FAILURE() << "a child of the server did not end with its client";
  }

  void Start(test::StartOptions options = {}) {
    options.args = {std::to_string(PORT)};
    server_ = std::make_unique<test::Program>(Brannix_PATH, options);
  }

  pid_t Parent() const { return server_->pid(); }

  // Waits until process `pid` (0: the unprefixed lines) has printed exactly
  // `expected`: nothing missing, nothing more.
  ::testing::AssertionResult Printed(pid_t pid, const std::string& expected) {
    std::string lines;
    test::PollUntil([&] {
      lines = LinesOf(server_->Output(), pid);
      return lines.size() >= expected.size();
    });
    if (lines == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "printed:\n"
                                         << lines << "\nexpected:\n"
                                         << expected;
  }

  // The process id of the next child the parent announces, or -1.
  pid_t NextChild() {
    pid_t child = -1;
    test::PollUntil([&] {
      std::string parent_lines = LinesOf(server_->Output(), Parent());
      size_t at = 0;
      const std::string_view marker = "Created child process with PID=";
      for (int seen = 0; seen <= children_seen_; ++seen) {
        at = parent_lines.find(marker, at);
        if (at == std::string::npos) return false;
        at += marker.size();
      }
      child = std::stoi(parent_lines.substr(at));
      return true;
    });
    if (child != -1) ++children_seen_;
    return child;
  }

  std::unique_ptr<test::Program> server_;
  int children_seen_ = 0;
};

TEST_F(BrannixTest, OneClientFromStartToEnd) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "lists the parent's and the child's descriptors, valgrind's among them");
  Start({.interruptible = true});
  const pid_t parent = Parent();
  ASSERT_TRUE(Printed(parent, Waiting(parent)));
  ASSERT_TRUE(test::WaitUntilInSelect(parent));
  server_->Signal(SIGUSR1);
  std::string parent_lines = Waiting(parent) + Waiting(parent);
  ASSERT_TRUE(Printed(parent, parent_lines));

  ScopedFd client = test::ConnectTcp();
  pid_t child = NextChild();
  ASSERT_NE(child, -1);
  parent_lines += AcceptedAndForking(parent, client) + Created(parent, child) +
                  Waiting(parent);
  ASSERT_TRUE(Printed(parent, parent_lines));
  ASSERT_TRUE(Printed(child, Working(child)));
  // Each keeps only its own copy: the parent the listening socket 3, the
  // child the connection 4.
  EXPECT_EQ(test::OpenDescriptors(parent), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(test::OpenDescriptors(child), (std::vector<int>{0, 1, 2, 4}));

  ASSERT_TRUE(test::SendBytes(client.get(), "hello"));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 5), "hello");
  ASSERT_TRUE(test::SendBytes(client.get(), test::AllByteValues()));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 256), test::AllByteValues());
  client = ScopedFd();
  EXPECT_TRUE(Printed(child, Working(child) + Received(child, 5) +
                                 Received(child, 256) + Broke(child)));
  EXPECT_TRUE(test::WaitUntilGone(child));  // reaped, not left a zombie

  // The child's end woke nothing: the next line is the next connection's.
  ScopedFd next = test::ConnectTcp();
  pid_t next_child = NextChild();
  ASSERT_NE(next_child, -1);
  parent_lines += AcceptedAndForking(parent, next) +
                  Created(parent, next_child) + Waiting(parent);
  EXPECT_TRUE(Printed(parent, parent_lines));
  EXPECT_TRUE(Printed(0, StartText(3)));
}

struct EndCase {
  const char* name;
  bool reset;             // the client resets instead of closing
  const char* last_line;  // the child's line after its first, if any
  const char* errors;
  int status;
};

void PrintTo(const EndCase& end, std::ostream* out) { *out << end.name; }

class BrannixEndTest : public BrannixTest,
                       public ::testing::WithParamInterface<EndCase> {};

// The server is ended first, so the child's status comes to the test; that
// the child carries on alone is part of the claim.
TEST_P(BrannixEndTest, ChildEndsWithItsClientAndOutlivesTheParent) {
  const EndCase& end = GetParam();
  Start();
  ScopedFd client = test::ConnectTcp();
  pid_t child = NextChild();
  ASSERT_NE(child, -1);
  ASSERT_TRUE(Printed(child, Working(child)));
  server_->Signal(SIGKILL);
  ASSERT_TRUE(server_->Wait().has_value());

  if (end.reset) {
    test::ResetConnection(client);
  } else {
    client = ScopedFd();
  }
  int status = 0;
  ASSERT_TRUE(test::PollUntil(
      [&] { return waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_TRUE(test::ExitedWith(status, end.status));
  EXPECT_TRUE(Printed(
      child, Working(child) +
                 (*end.last_line == '\0' ? "" : Line(child, end.last_line))));
  EXPECT_EQ(server_->Errors(), end.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrannixEndTest,
    ::testing::ValuesIn(std::vector<EndCase>{
        {"ConnectAndClose", false, "The client broke the connection", "", 0},
        {"Reset", true, "", "recv(): Connection reset by peer\n", 1},
    }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(BrannixTest, ThreeThousandQueuedBytesAreEchoedInThreeReads) {
  Start();
  ScopedFd client = test::ConnectTcp();
  pid_t child = NextChild();
  ASSERT_NE(child, -1);
  ASSERT_TRUE(Printed(child, Working(child)));

  // Stopped, the child finds all 3000 bytes queued when it next reads.
  kill(child, SIGSTOP);
  ASSERT_TRUE(test::WaitUntilStopped(child));
  const std::string bytes = test::Pattern(1, 3000);
  ASSERT_TRUE(test::SendBytes(client.get(), bytes));
  ASSERT_TRUE(test::WaitUntilDelivered(client.get()));
  kill(child, SIGCONT);
  EXPECT_EQ(test::ReceiveBytes(client.get(), 3000), bytes);
  EXPECT_TRUE(Printed(child, Working(child) + Received(child, 1024) +
                                 Received(child, 1024) + Received(child, 952)));
}

TEST_F(BrannixTest, ClientsAreServedAtOnceAndOnlyTheResetChildEnds) {
  Start();
  ScopedFd silent = test::ConnectTcp();
  pid_t silent_child = NextChild();
  ASSERT_NE(silent_child, -1);
  ScopedFd resetter = test::ConnectTcp();
  pid_t reset_child = NextChild();
  ASSERT_NE(reset_child, -1);
  ASSERT_TRUE(Printed(reset_child, Working(reset_child)));
  test::ResetConnection(resetter);
  EXPECT_TRUE(test::WaitUntilGone(reset_child));
  EXPECT_TRUE(test::PollUntil([&] {
    return server_->Errors() == "recv(): Connection reset by peer\n";
  }));

  // While the silent client says nothing, later ones are served at once.
  std::vector<ScopedFd> others;
  std::vector<pid_t> other_children;
  for (const char* message : {"first", "second"}) {
    others.push_back(test::ConnectTcp());
    other_children.push_back(NextChild());
    ASSERT_NE(other_children.back(), -1);
    ASSERT_TRUE(test::SendBytes(others.back().get(), message));
    EXPECT_EQ(test::ReceiveBytes(others.back().get(), strlen(message)),
              message);
  }
  ASSERT_TRUE(test::SendBytes(silent.get(), "at last"));
  EXPECT_EQ(test::ReceiveBytes(silent.get(), 7), "at last");

  EXPECT_TRUE(server_->Running());
  EXPECT_TRUE(Printed(reset_child, Working(reset_child)));
  EXPECT_TRUE(
      Printed(silent_child, Working(silent_child) + Received(silent_child, 7)));
  EXPECT_TRUE(Printed(other_children[0], Working(other_children[0]) +
                                             Received(other_children[0], 5)));
  EXPECT_TRUE(Printed(other_children[1], Working(other_children[1]) +
                                             Received(other_children[1], 6)));
}

// Fully buffered output: each child would write again whatever the parent
// had buffered when it was forked.
TEST_F(BrannixTest, NoLineIsWrittenTwiceWithOutputInAFile) {
  Start({.output_to_file = true});
  std::vector<uint16_t> client_ports;
  for (size_t served = 1; served <= 3; ++served) {
    ScopedFd client = test::ConnectTcp();
    client_ports.push_back(test::LocalPort(client.get()));
    ASSERT_TRUE(test::SendBytes(client.get(), "x"));
    EXPECT_EQ(test::ReceiveBytes(client.get(), 1), "x");
    client = ScopedFd();
    // Each line reaches the file as it is printed.
    ASSERT_TRUE(test::PollUntil([&] {
      return test::CountOf(server_->Output(),
                           "The client broke the connection\n") == served;
    }));
  }
  // The parent's wait after the third fork.
  ASSERT_TRUE(test::PollUntil([&] {
    return test::CountOf(server_->Output(), "] Waiting for connection\n") == 4;
  }));

  const std::string output = server_->Output();
  const pid_t parent = Parent();
  std::vector<pid_t> printers = Printers(output);
  ASSERT_EQ(printers.size(), 5u) << output;  // unprefixed, parent, 3 children
  EXPECT_EQ(printers[0], 0);
  EXPECT_EQ(printers[1], parent);
  EXPECT_EQ(LinesOf(output, 0), StartText(3));
  // Every line the parent printed, once: none was left in a buffer at a fork.
  std::string parent_lines;
  for (size_t i = 0; i < 3; ++i) {
    parent_lines +=
        Waiting(parent) + Line(parent, test::AcceptedLine(4, client_ports[i])) +
        Line(parent, "Forking...") + Created(parent, printers[2 + i]);
  }
  EXPECT_EQ(LinesOf(output, parent), parent_lines + Waiting(parent));
  for (size_t i = 2; i < 5; ++i) {
    pid_t child = printers[i];
    EXPECT_EQ(LinesOf(output, child),
              Working(child) + Received(child, 1) + Broke(child));
  }
}

// Under a process limit the fork fails: the client is turned away without a
// byte, its socket closed, and the server goes on; once the limit lifts,
// clients are served again, and a limit set anew binds again.
TEST_F(BrannixTest, FailedForkTurnsTheClientAwayUntilTheProcessLimitLifts) {
  // Unprivileged, so that the limit binds; its processes are counted in its
  // own user namespace, where the server alone uses up a limit of one.
  Start({.unprivileged = true, .process_limit = 1});
  const pid_t parent = Parent();
  std::string expected = StartText(3) + Waiting(parent);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ScopedFd client = test::ConnectTcp();
    test::SendBytes(client.get(), "x");
    EXPECT_EQ(test::ReadToEnd(client.get()), "") << "attempt " << attempt;
    // Socket 4 each time: the failed one was closed.
    expected +=
        AcceptedAndForking(parent, client) + FORK_FAILED + Waiting(parent);
    ASSERT_EQ(server_->OutputOfAtLeast(expected.size()), expected);
  }
  std::string parent_lines = LinesOf(expected, parent);
  std::string unprefixed = LinesOf(expected, 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(server_->SetProcessLimit(RLIM_INFINITY), "");
    ScopedFd client = test::ConnectTcp();
    const std::string bytes = test::Pattern(7, 5000);
    EXPECT_TRUE(test::Exchange(client.get(), bytes, 10s) == bytes);
    pid_t child = NextChild();
    ASSERT_NE(child, -1);
    parent_lines += AcceptedAndForking(parent, client) +
                    Created(parent, child) + Waiting(parent);
    client = ScopedFd();
    EXPECT_TRUE(test::WaitUntilGone(child));

    ASSERT_EQ(server_->SetProcessLimit(1), "");
    ScopedFd refused = test::ConnectTcp();
    EXPECT_EQ(test::ReadToEnd(refused.get()), "") << "round " << round;
    parent_lines += AcceptedAndForking(parent, refused) + Waiting(parent);
    unprefixed += FORK_FAILED;
    EXPECT_TRUE(Printed(parent, parent_lines));
    EXPECT_TRUE(Printed(0, unprefixed));
  }
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
}

TEST_F(BrannixTest, ParentKeepsItsDescriptorsAndLeavesNoZombies) {
  Start({.output_to_file = true});  // hundreds of lines, never a full terminal
  const pid_t parent = Parent();
  auto serve_one = [] {
    ScopedFd client = test::ConnectTcp();
    return test::SendBytes(client.get(), "x") &&
           test::ReceiveBytes(client.get(), 1) == "x";
  };
  auto children_served = [&] {
    return test::CountOf(server_->Output(),
                         "The client broke the connection\n");
  };
  ASSERT_TRUE(serve_one());
  ASSERT_TRUE(test::PollUntil([&] { return children_served() == 1; }));
  ASSERT_TRUE(
      test::PollUntil([&] { return test::ChildrenOf(parent).empty(); }));
  // Back in its wait: done with the connection, its copy closed.
  ASSERT_TRUE(test::WaitUntilInSelect(parent));
  const std::vector<int> descriptors_before = test::OpenDescriptors(parent);

  constexpr size_t CONNECTIONS = 300;
  for (size_t i = 0; i < CONNECTIONS; ++i) ASSERT_TRUE(serve_one()) << i;
  EXPECT_TRUE(test::PollUntil(
      [&] { return children_served() == CONNECTIONS + 1; }, 30s));
  EXPECT_TRUE(test::PollUntil([&] { return test::ChildrenOf(parent).empty(); }))
      << test::ChildrenOf(parent).size()
      << " children left, zombies among them";
  EXPECT_TRUE(test::WaitUntilInSelect(parent));
  EXPECT_EQ(test::OpenDescriptors(parent), descriptors_before);
}

}  // namespace
