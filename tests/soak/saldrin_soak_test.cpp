// Saldrin under a long stream of datagrams from several senders, each keeping
// a few in flight so that the server's queue never overflows: every datagram
// must come back once, to its own sender, byte for byte.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "tests/support/figures.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

constexpr int SENDERS = 8;
// Datagrams in flight per sender: all senders' together (up to 32 of some
// 4 KiB each, as the kernel counts them) must fit in the server's default
// receive buffer, or the kernel drops some before the server could take them.
constexpr int WINDOW = 4;
constexpr size_t HEADER = 8;

// Datagram `sequence` of sender `sender`: who and which, then a pattern of a
// length that varies from 0 to 1999 bytes behind the header.
std::string Datagram(uint32_t sender, uint32_t sequence) {
  std::string bytes(HEADER, '\0');
  memcpy(bytes.data(), &sender, 4);
  memcpy(bytes.data() + 4, &sequence, 4);
  return bytes + test::Pattern(sender * 1000003u + sequence,
                               (sequence * 131u + sender * 17u) % 2000u);
}

// Udp RcvbufErrors of this network namespace (/proc/net/snmp).
std::string UdpBufferDrops() {
  std::ifstream snmp("/proc/net/snmp");
  std::string names;
  std::string values;
  for (std::string line; std::getline(snmp, line);) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    values = line;
  }
  std::istringstream name_words(names);
  std::istringstream value_words(values);
  for (std::string name, value; name_words >> name && value_words >> value;)
    if (name == "RcvbufErrors") return value;
  return "?";
}

class SaldrinSoak : public test::NetworkTest {};

TEST_F(SaldrinSoak, EveryDatagramIsAnsweredOnceToItsOwnSenderIntact) {
  const int total = test::SoakCount(100000, 2000);
  const int quota = total / SENDERS;
  // Output in a file: the test need not drain 200 000 lines as they come.
  test::Program server(
      Saldrin_PATH, {.args = {std::to_string(PORT)}, .output_to_file = true});
  ASSERT_TRUE(test::WaitForUdpPort(PORT));

  struct Sender {
    test::ScopedFd socket_fd;
    uint32_t next = 0;  // sequence of the next datagram to send
    int outstanding = 0;
    std::vector<bool> answered;
  };
  std::vector<Sender> senders(SENDERS);
  for (Sender& sender : senders) {
    sender.socket_fd = test::BindUdp();
    ASSERT_NE(sender.socket_fd.get(), -1);
    sender.answered.assign(static_cast<size_t>(quota), false);
  }

  int answered = 0;
  size_t bytes_verified = 0;
  auto last_reply = std::chrono::steady_clock::now();
  const auto deadline = last_reply + 300s;
  while (answered < quota * SENDERS) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    ASSERT_LT(std::chrono::steady_clock::now() - last_reply, 10s)
        << "no reply for 10 s; " << answered << " answered so far; "
        << "datagrams the kernel dropped for a full buffer: "
        << UdpBufferDrops();
    std::vector<pollfd> fds;
    for (int s = 0; s < SENDERS; ++s) {
      Sender& sender = senders[s];
      while (sender.outstanding < WINDOW &&
             sender.next < static_cast<uint32_t>(quota)) {
        ASSERT_TRUE(test::SendDatagram(sender.socket_fd.get(), PORT,
                                       Datagram(s, sender.next)));
        ++sender.next;
        ++sender.outstanding;
      }
      fds.push_back({sender.socket_fd.get(), POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (int s = 0; s < SENDERS; ++s) {
      if (!(fds[s].revents & POLLIN)) continue;
      Sender& sender = senders[s];
      uint16_t from_port = 0;
      std::optional<std::string> reply =
          test::ReceiveDatagram(sender.socket_fd.get(), 0ms, &from_port);
      ASSERT_TRUE(reply.has_value());
      ASSERT_EQ(from_port, PORT);
      ASSERT_GE(reply->size(), HEADER);
      uint32_t who = 0;
      uint32_t which = 0;
      memcpy(&who, reply->data(), 4);
      memcpy(&which, reply->data() + 4, 4);
      ASSERT_EQ(who, static_cast<uint32_t>(s)) << "another sender's echo";
      ASSERT_LT(which, sender.next) << "an echo of nothing sent";
      ASSERT_FALSE(sender.answered[which]) << "datagram " << which << " twice";
      ASSERT_TRUE(*reply == Datagram(s, which)) << "datagram " << which;
      sender.answered[which] = true;
      --sender.outstanding;
      ++answered;
      bytes_verified += reply->size();
      last_reply = std::chrono::steady_clock::now();
    }
  }

  // The server's account: one report per datagram, naming its sender. Enough
  // datagrams from one more sender push the last reports out of the buffer.
  test::ScopedFd flusher = test::BindUdp();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(test::SendDatagram(flusher.get(), PORT, "flush"));
    ASSERT_EQ(test::ReceiveDatagram(flusher.get()), "flush");
  }
  std::string output = server.Output();
  for (const Sender& sender : senders) {
    EXPECT_EQ(test::CountOf(output, "Received a UDP echo request from "
                                    "127.0.0.1 port " +
                                        std::to_string(test::LocalPort(
                                            sender.socket_fd.get())) +
                                        "\n"),
              static_cast<size_t>(quota));
  }
  EXPECT_EQ(server.Errors(), "");
  EXPECT_TRUE(server.Running());
  test::Figure("Saldrin: " + std::to_string(answered) + " datagrams from " +
               std::to_string(SENDERS) + " senders (" +
               std::to_string(WINDOW) +
               " in flight each) answered once each to their own sender; " +
               std::to_string(bytes_verified) + " bytes verified");
}

}  // namespace
