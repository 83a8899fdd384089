// Mossek under a full listen queue: 128 clients wait behind one busy client
// and are served one after another, each with its own bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "tests/support/figures.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/payload.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test::PORT;

class MossekSoak : public test::NetworkTest {};

TEST_F(MossekSoak, ClientsQueuedBehindABusyOneAreServedInTurnIntact) {
  const int queued_count = test::SoakCount(128, 8);  // the listen backlog
  test::Program server(Mossek_PATH, {.args = {std::to_string(PORT)}});
  ASSERT_TRUE(server.WaitForOutput(test::PortLine(PORT)));
  test::ScopedFd busy = test::ConnectTcp();
  ASSERT_TRUE(test::SendBytes(busy.get(), "busy"));
  ASSERT_EQ(test::ReceiveBytes(busy.get(), 4), "busy");

  // Each queued client sends all it has and half-closes before it is served;
  // the payloads are small enough to wait in the kernel until then.
  std::vector<test::ScopedFd> clients;
  std::vector<std::string> payloads;
  std::vector<uint16_t> ports;
  for (int i = 0; i < queued_count; ++i) {
    clients.push_back(test::ConnectTcp());
    ASSERT_NE(clients.back().get(), -1) << "client " << i;
    payloads.push_back(test::Pattern(i, 1000 + (i * 389) % 4000));
    ports.push_back(test::LocalPort(clients.back().get()));
    ASSERT_TRUE(test::SendBytes(clients.back().get(), payloads.back()));
    shutdown(clients.back().get(), SHUT_WR);
    server.Output();  // keep the terminal drained
  }
  EXPECT_EQ(test::ReceiveBytes(clients[0].get(), 1, 200ms), "")
      << "a queued client was served while the busy one was connected";
  busy = test::ScopedFd();

  size_t verified = 0;
  for (int i = 0; i < queued_count; ++i) {
    std::string echoed = test::ReceiveBytes(clients[i].get(),
                                            payloads[i].size() + 1, 10s);
    ASSERT_EQ(echoed.size(), payloads[i].size()) << "client " << i;
    ASSERT_TRUE(echoed == payloads[i]) << "client " << i << ": bytes differ";
    ASSERT_TRUE(test::WaitForEnd(clients[i].get())) << "client " << i;
    verified += echoed.size();
    server.Output();
  }

  // The server printed each line before it closed that client's connection.
  // Its story: each queued client in the order it connected, its
  // blocks adding up to its payload, and its end before the next one begins.
  std::string output = server.Output();
  std::vector<std::string> connections =
      test::LinesStartingWith(output, "Received a TCP connection");
  ASSERT_EQ(connections.size(), static_cast<size_t>(queued_count + 1));
  // Each finished connection is closed, so every one gets the busy client's
  // descriptor again.
  const std::string socket_text =
      connections[0].substr(0, connections[0].find(" from "));
  size_t at = output.find(connections[1]);
  for (int i = 0; i < queued_count; ++i) {
    EXPECT_EQ(connections[i + 1],
              socket_text + " from 127.0.0.1 port " + std::to_string(ports[i]));
    size_t next = i + 2 < static_cast<int>(connections.size())
                      ? output.find(connections[i + 2], at)
                      : output.size();
    std::string story = output.substr(at, next - at);
    size_t sum = 0;
    for (const std::string& line : test::LinesStartingWith(story, "Received "))
      if (line.rfind("Received a TCP", 0) != 0) sum += atoi(line.c_str() + 9);
    EXPECT_EQ(sum, payloads[i].size()) << "client " << i;
    EXPECT_EQ(test::CountOf(story, "The client broke the connection\n"), 1u)
        << "client " << i;
    at = next;
  }
  EXPECT_TRUE(server.Running());
  test::Figure("Mossek: " + std::to_string(queued_count) +
               " clients queued behind a busy one, served in connect order; " +
               std::to_string(verified) + " bytes echoed and verified");
}

}  // namespace
