// Brannix against clients that misbehave, a connection flood, and a process
// limit: a fault ends at most its own child, the parent goes on, and the
// clients that behave lose and gain no byte.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/network.h"
#include "tests/support/soak.h"

namespace {

using namespace std::chrono_literals;

constexpr uint16_t PORT = 7800;

class BrannixFaults : public test::NetworkTest {
 protected:
  void Start(test::StartOptions options) {
    options.args = {std::to_string(PORT)};
    server_.emplace(Brannix_PATH, std::move(options));
    ASSERT_TRUE(server_->WaitForOutput("Using port number 7800\n"));
  }
  // A server (output in a file) that has served one client to its end, so
  // that what a first fork sets up is counted in `census` already.
  void StartServedOnce(test::Census& census) {
    server_.emplace(Brannix_PATH, test::WithArgs({std::to_string(PORT)}, true));
    {
      test::ScopedFd first = test::ConnectTcp(PORT);
      ASSERT_TRUE(test::SendBytes(first.get(), "warm"));
      ASSERT_EQ(test::ReceiveBytes(first.get(), 4), "warm");
    }
    ASSERT_TRUE(ChildrenGone());
    census = test::TakeCensus(server_->pid());
  }
  // Until the parent has no child left.
  bool ChildrenGone() {
    for (int i = 0; i < 3000; ++i) {
      if (test::TakeCensus(server_->pid()).children == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<test::Program> server_;
};

// Lines of `text`, each with its line end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(at, end + 1 - at));
    at = end + 1;
  }
  return lines;
}

// Splits "[pid] message\n" into its two parts; false for any other line.
bool SplitLine(const std::string& line, std::string* pid,
               std::string* message) {
  size_t close = line.find("] ");
  if (line.size() < 2 || line[0] != '[' || line.back() != '\n' ||
      close == std::string::npos || close == 1 ||
      line.find_first_not_of("0123456789", 1) != close)
    return false;
  *pid = line.substr(1, close - 1);
  *message = line.substr(close + 2, line.size() - close - 3);
  return true;
}

// True when `text` is `before`, a decimal number, then `after`; the number
// goes to `number`.
bool NumberBetween(const std::string& text, const std::string& before,
                   const std::string& after, size_t* number) {
  if (text.size() <= before.size() + after.size() ||
      text.compare(0, before.size(), before) != 0 ||
      text.compare(text.size() - after.size(), after.size(), after) != 0)
    return false;
  std::string digits = text.substr(
      before.size(), text.size() - before.size() - after.size());
  if (digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *number = std::stoul(digits);
  return true;
}

TEST_F(BrannixFaults, MisbehavingClientsEndOnlyTheirOwnChildren) {
  // Output in a file: the hog's echo prints thousands of lines.
  test::Census before;
  ASSERT_NO_FATAL_FAILURE(StartServedOnce(before));
  test::ScopedFd good = test::ConnectTcp(PORT);

  test::ScopedFd resetting = test::ConnectTcp(PORT);
  test::ScopedFd vanishing = test::ConnectTcp(PORT);
  test::ScopedFd hog = test::ConnectTcp(PORT);
  test::ScopedFd half_closing = test::ConnectTcp(PORT);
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
  std::vector<std::string> reports = Lines(server_->Errors());
  ASSERT_EQ(reports.size(), 2u) << server_->Errors();
  const std::vector<std::string> allowed = {
      "recv(): Connection reset by peer\n",
      "send(): Connection reset by peer\n", "send(): Broken pipe\n"};
  for (const std::string& report : reports)
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), report), allowed.end())
        << report;
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(test::TakeCensus(server_->pid()).descriptors, before.descriptors);
}

TEST_F(BrannixFaults, AConnectionFloodLeavesNothingBehind) {
  test::Census before;
  ASSERT_NO_FATAL_FAILURE(StartServedOnce(before));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    std::vector<test::ScopedFd> flood;
    for (int i = 0; i < 1000; ++i) {
      flood.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ASSERT_NE(flood.back().get(), -1);
      connect(flood.back().get(), reinterpret_cast<sockaddr*>(&address),
              sizeof address);
    }
    test::ScopedFd during = test::ConnectTcp(PORT, 30s);
    const std::string bytes = test::Pattern(5, 200000);
    EXPECT_TRUE(test::Exchange(during.get(), bytes, 30s) == bytes);
    // All of them go away at once, with a reset, so that no half-open
    // connection keeps a child waiting for a client that is gone.
    for (test::ScopedFd& socket_fd : flood) test::ResetConnection(socket_fd);
  }
  ASSERT_TRUE(ChildrenGone());
  test::ScopedFd after = test::ConnectTcp(PORT);
  const std::string bytes = test::Pattern(6, 200000);
  EXPECT_TRUE(test::Exchange(after.get(), bytes, 30s) == bytes);
  after = test::ScopedFd();
  ASSERT_TRUE(ChildrenGone());
  const test::Census census = test::TakeCensus(server_->pid());
  EXPECT_EQ(census.descriptors, before.descriptors);
  EXPECT_EQ(census.zombies, 0);
  // A child whose client reset reports it and ends; no other report.
  for (const std::string& report : Lines(server_->Errors()))
    EXPECT_EQ(report, "recv(): Connection reset by peer\n");
  EXPECT_TRUE(server_->Running());
}

// A user of its own for the server, so that no other test's processes count
// against its process limit.
constexpr uid_t SERVER_USER = 61717;

// A process of SERVER_USER that only waits to be killed: it takes up one of
// the user's processes.
pid_t StartPlaceholder() {
  int ready[2];
  if (pipe(ready) == -1) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) == -1 || setgid(SERVER_USER) == -1 ||
        setuid(SERVER_USER) == -1)
      _exit(126);
    (void)!write(ready[1], "u", 1);  // counted for the user from now on
    for (;;) pause();
  }
  close(ready[1]);
  char byte;
  (void)!read(ready[0], &byte, 1);
  close(ready[0]);
  return pid;
}

void StopPlaceholder(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(BrannixFaults, ForkFailsUnderAProcessLimitAndWorksAgainWhenItLifts) {
  // Three processes for the server's user: the server and two placeholders
  // use them up, so a fork fails until the placeholders go.
  const std::string path = Brannix_PATH;
  std::vector<std::string> args = {path, std::to_string(PORT)};
  test::StartOptions options;
  options.in_child = [path, args] {
    rlimit processes{3, 3};
    setrlimit(RLIMIT_NPROC, &processes);
    std::vector<char*> argv;
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Opened while still root: the build tree may be closed to others.
    int program = open(path.c_str(), O_PATH | O_CLOEXEC);
    if (program == -1 || setgroups(0, nullptr) == -1 ||
        setgid(SERVER_USER) == -1 || setuid(SERVER_USER) == -1)
      _exit(126);
    execveat(program, "", argv.data(), environ, AT_EMPTY_PATH);
    _exit(127);
  };
  Start(options);
  std::vector<pid_t> placeholders = {StartPlaceholder(), StartPlaceholder()};

  auto turned_away = [&] {
    test::ScopedFd client = test::ConnectTcp(PORT);
    test::SendBytes(client.get(), "x");
    EXPECT_TRUE(test::EndsWithoutAByte(client.get()));
    EXPECT_TRUE(server_->WaitForOutput("Error! Can't fork!\n"));
  };
  auto served = [&] {
    test::ScopedFd client = test::ConnectTcp(PORT);
    const std::string bytes = test::Pattern(7, 5000);
    EXPECT_TRUE(test::Exchange(client.get(), bytes, 10s) == bytes);
    EXPECT_TRUE(server_->WaitForOutput("] Created child process with PID="));
    client = test::ScopedFd();
    EXPECT_TRUE(ChildrenGone());
  };
  // Both placeholders go when the limit is to lift: a sanitizer build's child
  // also needs a process of the user for its leak check at exit.
  auto free_up = [&] {
    for (pid_t placeholder : placeholders) StopPlaceholder(placeholder);
    placeholders.clear();
  };
  turned_away();
  free_up();
  served();
  placeholders = {StartPlaceholder(), StartPlaceholder()};
  turned_away();
  free_up();
  served();
  EXPECT_TRUE(server_->Running());
  EXPECT_EQ(server_->Errors(), "");
}

// With its output in a file, parent and children write to one open file. Six
// children echoing 300 KB at once print far more than a stdio buffer holds:
// still every line arrives whole, the parent's lines once each.
TEST_F(BrannixFaults, ARedirectedLogKeepsTheLinesOfEveryProcessWhole) {
  constexpr int CLIENTS = 6;
  constexpr size_t BYTES = 300 * 1024;
  server_.emplace(Brannix_PATH, test::WithArgs({std::to_string(PORT)}, true));
  {
    std::vector<test::ScopedFd> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(test::ConnectTcp(PORT));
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

  const std::string pid = std::to_string(server_->pid());
  const std::string head = "Echo server (multi-client fork version)\n";
  std::vector<std::string> lines = Lines(server_->Output());
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], head);
  EXPECT_EQ(lines[3], "TCP socket assigned is 3\n");
  EXPECT_EQ(lines[4], "Using port number " + std::to_string(PORT) + "\n");
  int parent_lines = 0;
  std::map<std::string, size_t> received;  // bytes each child reported
  std::map<std::string, int> ends;
  for (size_t i = 5; i < lines.size(); ++i) {
    std::string printer;
    std::string message;
    size_t number = 0;
    if (!SplitLine(lines[i], &printer, &message)) {
      ADD_FAILURE() << "broken line " << i << ": " << lines[i];
    } else if (printer == pid) {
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
