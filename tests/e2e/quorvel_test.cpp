#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;
using test::ScopedFd;

const std::string WAITING = "Waiting for connection\n";
const std::string WAITING_OR_DATA = "Waiting for connection or incoming data\n";

std::string Accepted(int socket, const ScopedFd& client) {
  return test::AcceptedLine(socket, test::LocalPort(client.get()));
}

std::string Received(int socket, int count) {
  return "TCP socket " + std::to_string(socket) + ": received " +
         std::to_string(count) + " bytes\n";
}

std::string BrokeConnection(int socket) {
  return "TCP socket " + std::to_string(socket) +
         ": The client broke the connection\n";
}

class QuorvelTest : public test::NetworkTest {
 protected:
  // The server's start-up text with its listening socket on `listen_socket`.
  static std::string StartText(int listen_socket) {
    return test::QUORVEL_BANNER + test::SocketLine("TCP", listen_socket) +
           test::PortLine(PORT);
  }

  void Start(test::StartOptions options = {}) {
    options.args = {std::to_string(PORT)};
    server_ = std::make_unique<test::Program>(Quorvel_PATH, options);
  }

  // Adds `text` to what the server must have printed by now, and waits until
  // its output is exactly that: nothing missing, nothing more.
  ::testing::AssertionResult Prints(const std::string& text) {
    expected_ += text;
    std::string output = server_->OutputOfAtLeast(expected_.size());
    if (output == expected_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "printed:\n"
                                         << output << "\nexpected:\n"
                                         << expected_;
  }

  // A new client, held once the server has printed that it accepted it on
  // `socket`.
  ScopedFd Connect(int socket) {
    ScopedFd client = test::ConnectTcp();
    EXPECT_TRUE(Prints(Accepted(socket, client) + WAITING_OR_DATA));
    return client;
  }

  // Stops the server, so that what the test sends next is all queued when the
  // server wakes: one pass then sees every client ready at once.
  ::testing::AssertionResult Stop() {
    server_->Signal(SIGSTOP);
    if (test::WaitUntilStopped(server_->pid()))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the server did not stop";
  }

  // Resumes the server once everything sent on `clients` has arrived.
  ::testing::AssertionResult Resume(const std::vector<int>& clients) {
    for (int client : clients)
      if (!test::WaitUntilDelivered(client))
        return ::testing::AssertionFailure() << "not delivered: " << client;
    server_->Signal(SIGCONT);
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<test::Program> server_;
  std::string expected_;
};

TEST_F(QuorvelTest, WaitsForDataOnlyWhileHoldingClientsAndRewaitsAfterSignal) {
  Start({.interruptible = true});
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  ASSERT_TRUE(test::WaitUntilInSelect(server_->pid()));
  server_->Signal(SIGUSR1);
  ASSERT_TRUE(Prints(WAITING));

  ScopedFd client = Connect(4);
  ASSERT_TRUE(test::WaitUntilInSelect(server_->pid()));
  server_->Signal(SIGUSR1);
  ASSERT_TRUE(Prints(WAITING_OR_DATA));

  client = ScopedFd();  // connects and closes without sending
  ASSERT_TRUE(Prints(BrokeConnection(4) + WAITING));
  ScopedFd next = Connect(4);  // the freed slot and descriptor
  EXPECT_TRUE(server_->Running());
}

TEST_F(QuorvelTest, LeaverIsReplacedByTheLastClientWhichWaitsForTheNextPass) {
  Start();
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  std::vector<ScopedFd> clients;  // A, B, C, D on sockets 4 to 7
  for (int socket = 4; socket < 8; ++socket) {
    clients.push_back(Connect(socket));
  }
  ScopedFd& a = clients[0];
  ScopedFd& b = clients[1];
  ScopedFd& c = clients[2];
  ScopedFd& d = clients[3];

  // B leaves in the pass in which D has bytes queued: D moves into B's slot
  // and is served after the next wait.
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(test::SendBytes(d.get(), "dddd"));
  shutdown(b.get(), SHUT_WR);
  ASSERT_TRUE(Resume({b.get(), d.get()}));
  ASSERT_TRUE(Prints(BrokeConnection(5) + WAITING_OR_DATA + Received(7, 4) +
                     WAITING_OR_DATA));
  EXPECT_EQ(test::ReceiveBytes(d.get(), 4), "dddd");
  EXPECT_TRUE(test::WaitForEnd(b.get()));

  // The table reads A, D, C; E takes slot 3 (and B's old descriptor).
  ScopedFd e = Connect(5);
  ASSERT_TRUE(Stop());
  for (ScopedFd* client : {&e, &c, &d, &a})  // sent in another order
    ASSERT_TRUE(test::SendBytes(client->get(), "x"));
  ASSERT_TRUE(Resume({a.get(), c.get(), d.get(), e.get()}));
  ASSERT_TRUE(Prints(Received(4, 1) + Received(7, 1) + Received(6, 1) +
                     Received(5, 1) + WAITING_OR_DATA));
  for (ScopedFd* client : {&a, &c, &d, &e})
    EXPECT_EQ(test::ReceiveBytes(client->get(), 1), "x");
}

TEST_F(QuorvelTest,
       SeventeenthClientIsAnnouncedAndClosedWhileSixteenAreServed) {
  Start();
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  std::vector<ScopedFd> clients;
  for (int socket = 4; socket < 20; ++socket) {
    clients.push_back(Connect(socket));
  }
  ScopedFd seventeenth = Connect(20);
  EXPECT_TRUE(test::WaitForEnd(seventeenth.get()));

  for (int i = 0; i < 16; ++i) {
    std::string message = "client " + std::to_string(i);
    ASSERT_TRUE(test::SendBytes(clients[i].get(), message));
    EXPECT_EQ(test::ReceiveBytes(clients[i].get(), message.size()), message);
    ASSERT_TRUE(Prints(Received(4 + i, static_cast<int>(message.size())) +
                       WAITING_OR_DATA));
  }

  // Still exactly 16 held: one leaves, and only then is a newcomer kept.
  clients[15] = ScopedFd();
  ASSERT_TRUE(Prints(BrokeConnection(19) + WAITING_OR_DATA));
  ScopedFd newcomer = Connect(19);
  ASSERT_TRUE(test::SendBytes(newcomer.get(), "kept"));
  EXPECT_EQ(test::ReceiveBytes(newcomer.get(), 4), "kept");
  ASSERT_TRUE(Prints(Received(19, 4) + WAITING_OR_DATA));
}

TEST_F(QuorvelTest, EachPassServesEveryReadyClientAtMost1024Bytes) {
  Start();
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  ScopedFd a = Connect(4);
  ScopedFd b = Connect(5);

  // Every byte value, zero included, in both streams.
  const std::string a_bytes = test::Pattern(1, 3000);
  const std::string b_bytes = test::Pattern(2, 3000);
  ASSERT_TRUE(Stop());
  ASSERT_TRUE(test::SendBytes(a.get(), a_bytes));
  ASSERT_TRUE(test::SendBytes(b.get(), b_bytes));
  ASSERT_TRUE(Resume({a.get(), b.get()}));
  std::string passes;
  for (int count : {1024, 1024, 952})
    passes += Received(4, count) + Received(5, count) + WAITING_OR_DATA;
  ASSERT_TRUE(Prints(passes));
  EXPECT_EQ(test::ReceiveBytes(a.get(), 3000), a_bytes);
  EXPECT_EQ(test::ReceiveBytes(b.get(), 3000), b_bytes);
}

TEST_F(QuorvelTest, ResetEndsTheServerAndEveryConnection) {
  Start();
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  ScopedFd a = Connect(4);
  ScopedFd b = Connect(5);

  test::ResetConnection(a);
  EXPECT_TRUE(test::ExitedWith(server_->Wait(), 1));
  EXPECT_EQ(server_->Errors(), "recv(): Connection reset by peer\n");
  EXPECT_TRUE(Prints(""));
  EXPECT_TRUE(test::WaitForEnd(b.get()));
}

// At an urgent mark the count of queued bytes reads 0 while the socket is
// ready: that is not the end of the stream. The urgent byte is not inline and
// is not echoed; the bytes around it are, and the client stays held.
TEST_F(QuorvelTest, AnUrgentByteNeitherDropsNorSpinsTheClient) {
  Start();
  ASSERT_TRUE(Prints(StartText(3) + WAITING));
  ScopedFd client = Connect(4);
  ASSERT_TRUE(test::SendBytes(client.get(), "A"));
  ASSERT_TRUE(Prints(Received(4, 1) + WAITING_OR_DATA));
  ASSERT_EQ(send(client.get(), "B", 1, MSG_OOB), 1);
  ASSERT_TRUE(test::SendBytes(client.get(), "CDEF"));
  ASSERT_TRUE(Prints(Received(4, 4) + WAITING_OR_DATA));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 6, 500ms), "ACDEF");

  // One urgent byte and then nothing: the server goes back to its wait and
  // stays there, printing nothing, and serves what comes later.
  ASSERT_EQ(send(client.get(), "G", 1, MSG_OOB), 1);
  ASSERT_TRUE(test::WaitUntilDelivered(client.get()));
  ASSERT_TRUE(test::WaitUntilInSelect(server_->pid()));
  ASSERT_TRUE(Prints(""));
  ASSERT_TRUE(test::SendBytes(client.get(), "HI"));
  ASSERT_TRUE(Prints(Received(4, 2) + WAITING_OR_DATA));
  EXPECT_EQ(test::ReceiveBytes(client.get(), 3, 500ms), "HI");

  // The end of the stream right after an urgent byte is still an end.
  ASSERT_EQ(send(client.get(), "J", 1, MSG_OOB), 1);
  shutdown(client.get(), SHUT_WR);
  ASSERT_TRUE(Prints(BrokeConnection(4) + WAITING));
  EXPECT_TRUE(test::WaitForEnd(client.get()));
  EXPECT_EQ(server_->Errors(), "");
}

// Descriptors at or above FD_SETSIZE (1024) cannot be watched by select().
TEST_F(QuorvelTest, ClientBeyondTheReadSetIsTurnedAwayLikeTheSeventeenth) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "takes every descriptor below 1022 and expects the next ones for the "
      "program; valgrind's start keeps one of them");
  Start({.first_descriptor = 1022});
  ASSERT_TRUE(Prints(StartText(1022) + WAITING));
  ScopedFd last_fitting = Connect(1023);
  ScopedFd beyond = Connect(1024);
  EXPECT_TRUE(test::WaitForEnd(beyond.get()));

  ASSERT_TRUE(test::SendBytes(last_fitting.get(), "still here"));
  EXPECT_EQ(test::ReceiveBytes(last_fitting.get(), 10), "still here");
  ASSERT_TRUE(Prints(Received(1023, 10) + WAITING_OR_DATA));
}

}  // namespace
