#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_tools.h"

namespace {

std::atomic<int> interruptions{0};
void CountInterruption(int) { ++interruptions; }

// A blocking send cut short by a signal returns the part it sent (or EINTR
// before any byte); SendAll must go on until the whole block is out.
TEST(SendAll, DeliversTheWholeBlockThroughInterruptions) {
  struct sigaction action {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: sends see it
  sigaction(SIGUSR1, &action, nullptr);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string block(4 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 31 % 253);

  pthread_t sender_thread = pthread_self();
  std::string received;
  std::thread reader([&] {
    char chunk[1000];
    // Slow, small reads keep the sender blocked, and the signals keep
    // arriving while it is.
    while (received.size() < block.size()) {
      pthread_kill(sender_thread, SIGUSR1);
      ssize_t n = read(pair[1], chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(SendAll(pair[0], block.data(), block.size()), 0);
  shutdown(pair[0], SHUT_WR);  // whatever was not sent, the reader stops
  reader.join();
  EXPECT_GT(interruptions.load(), 0);
  EXPECT_TRUE(received == block) << "bytes lost, doubled or out of order";
  close(pair[0]);
  close(pair[1]);
  signal(SIGUSR1, SIG_DFL);
}

TEST(SendAll, ReportsAFailedSendWithItsErrno) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(pair[1]);
  // A gone peer is EPIPE, not death by SIGPIPE.
  EXPECT_EQ(SendAll(pair[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(pair[0]);
}

}  // namespace
