// What every program can no longer do once its start-up is done: a preloaded
// probe (tests/support/sandbox_probe.c) makes it try to open a file, bind a
// TCP port, send a datagram elsewhere and signal the test, at its first wait
// or send, and the program then does its whole job. With Landlock refused,
// as by a kernel without it, every try succeeds and the job is the same.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace std::chrono_literals;
using test::Program;

constexpr uint16_t PROBE_TCP_PORT = test::PORT + 1;
constexpr const char* DENIED = "Permission denied";
constexpr const char* DONE = "done";
constexpr const char* LINE = "after the probe";

// What the probe reports for each try, in its order.
struct ProbeResults {
  std::string open_file, bind_tcp, send_udp, signal_parent;
};

std::string ProbeLines(const ProbeResults& results) {
  return "sandbox probe: open /etc/hostname: " + results.open_file +
         "\nsandbox probe: bind a TCP port: " + results.bind_tcp +
         "\nsandbox probe: send a UDP datagram: " + results.send_udp +
         "\nsandbox probe: signal the parent: " + results.signal_parent + "\n";
}

// The running kernel's Landlock ABI, asked here rather than of the code under
// test: 0 without Landlock or with it turned off.
int LandlockAbi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

// Whether the kernel lets a ruleset handle binding UDP sockets, the first
// of its UDP rights (network right bit 2, after TCP bind and connect).
bool KernelHasUdpRights() {
  const uint64_t ruleset[3] = {1, 1ULL << 2, 0};
  long fd = syscall(SYS_landlock_create_ruleset, ruleset, sizeof ruleset, 0U);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// What the sandbox takes away on this kernel, by its ABI: files from 1, TCP
// ports from 4, signals beyond the sandbox from 6; UDP where it has those
// rights. A forked child may signal its parent, which shares its sandbox.
ProbeResults SandboxedResults(bool child_of_the_program = false) {
  const int abi = LandlockAbi();
  ProbeResults results{abi >= 1 ? DENIED : DONE, abi >= 4 ? DENIED : DONE,
                       KernelHasUdpRights() ? DENIED : DONE,
                       abi >= 6 ? "Operation not permitted" : DONE};
  if (child_of_the_program) results.signal_parent = DONE;
  return results;
}

// What a program may do without a sandbox. Started by the host's root, a
// server or the listener runs as another user by its first wait
// (GiveUpPrivileges), which may not signal root, the test.
ProbeResults UnsandboxedResults(const test::SuiteProgram& row) {
  const bool changes_user = test::IsHostRoot() && !row.IsClient();
  return {DONE, DONE, DONE, changes_user ? "Operation not permitted" : DONE};
}

// The program itself, or where it holds a file capability, which makes the
// dynamic loader ignore LD_PRELOAD, a plain copy of it: the test is root of
// its network and needs no capability to run it. The copy goes with it.
class PreloadableProgram {
 public:
  explicit PreloadableProgram(const char* path) : path_(path) {
    if (getxattr(path, "security.capability", nullptr, 0) == -1) return;
    copy_.emplace();
    path_ = copy_->Path(std::filesystem::path(path).filename().string());
    std::filesystem::copy_file(path, path_);  // without its attributes
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<test::ScratchFolder> copy_;
};

// Starts the row's program with the probe loaded, makes it probe and do its
// whole job once, and checks both: the probe's lines on stderr, as `expected`
// says for the program (and for the child that Brannix forks, which probes
// too), the datagram of the probe's send arrived or not, and what the user
// sees the same as without any probe.
void ProbeThenServe(const test::SuiteProgram& row, const ProbeResults& expected,
                    const ProbeResults& expected_in_child,
                    int landlock_refusal = 0) {
  PreloadableProgram binary(row.path());
  test::ScopedFd sink = test::BindUdp();
  test::StartOptions options{
      .preload = SANDBOX_PROBE_PATH,
      .environment = {"SANDBOX_PROBE_TCP_PORT=" +
                          std::to_string(PROBE_TCP_PORT),
                      "SANDBOX_PROBE_UDP_PORT=" +
                          std::to_string(test::LocalPort(sink.get()))},
      .landlock_refusal = landlock_refusal};
  std::string probe_lines = ProbeLines(expected);
  const std::string port = std::to_string(test::PORT);
  switch (row.serves) {
    case test::Serves::TCP_ECHO: {
      options.args = {port};
      Program server(binary.path(), options);
      ASSERT_TRUE(test::PollUntil([&] {
        return server.Errors().size() >= probe_lines.size();
      })) << server.Output()
          << server.Errors();
      test::ScopedFd client = test::ConnectTcp();
      ASSERT_NE(client.get(), -1) << server.Output();
      ASSERT_TRUE(test::SendBytes(client.get(), std::string(LINE) + "\n"));
      EXPECT_EQ(test::ReceiveBytes(client.get(), strlen(LINE) + 1),
                std::string(LINE) + "\n")
          << server.Output() << server.Errors();
      client = test::ScopedFd();
      EXPECT_TRUE(server.WaitForOutput("The client broke the connection\n"))
          << server.Output();
      if (std::string(row.name) == "Brannix")
        probe_lines += ProbeLines(expected_in_child);
      EXPECT_EQ(server.Errors(), probe_lines);
      EXPECT_TRUE(server.Running());
      break;
    }
    case test::Serves::UDP_ECHO: {
      options.args = {port};
      Program server(binary.path(), options);
      ASSERT_TRUE(server.WaitForOutput("Waiting for incoming data\n"))
          << server.Output();
      ASSERT_TRUE(test::PollUntil([&] {
        return server.Errors().size() >= probe_lines.size();
      })) << server.Errors();
      // From a port of the test's choosing: the server answers any sender.
      test::ScopedFd client = test::BindUdp();
      ASSERT_TRUE(test::SendDatagram(client.get(), test::PORT, LINE));
      EXPECT_EQ(test::ReceiveDatagram(client.get()), LINE) << server.Output();
      EXPECT_EQ(server.Errors(), probe_lines);
      EXPECT_TRUE(server.Running());
      break;
    }
    case test::Serves::ICMP: {
      Program listener(binary.path(), options);
      ASSERT_TRUE(test::PollUntil([&] {
        return listener.Errors().size() >= probe_lines.size();
      })) << listener.Output()
          << listener.Errors();
      ASSERT_EQ(test::SendIcmpToLoopback(test::IcmpMessage(8, 0, 64)), "");
      EXPECT_TRUE(listener.WaitForOutput("  echo request\n"))
          << listener.Output();
      EXPECT_EQ(listener.Errors(), probe_lines);
      EXPECT_TRUE(listener.Running());
      break;
    }
    case test::Serves::TCP_CLIENT: {
      std::vector<std::string> blocks;
      test::FakeTcpServer echo_server(test::RecordAndReply(&blocks));
      ASSERT_TRUE(echo_server.listening());
      options.args = {"127.0.0.1", port};
      Program client(binary.path(), options);
      client.Write(std::string(LINE) + "\n\n");
      EXPECT_TRUE(test::ExitedWith(client.Wait(), 0)) << client.Output();
      EXPECT_EQ(client.Output(), test::PortLine(test::PORT) + test::PROMPT +
                                     LINE + "\n" + test::EMPTY_LINE_END);
      EXPECT_EQ(client.Errors(), probe_lines);
      ASSERT_TRUE(echo_server.Done());
      EXPECT_EQ(blocks, std::vector<std::string>{LINE});
      break;
    }
    case test::Serves::UDP_CLIENT: {
      test::ScopedFd server_socket = test::BindUdp();
      const uint16_t server_port = test::LocalPort(server_socket.get());
      options.args = {"127.0.0.1", std::to_string(server_port)};
      Program client(binary.path(), options);
      client.Write(std::string(LINE) + "\n");
      uint16_t client_port = 0;
      EXPECT_EQ(test::ReceiveDatagram(server_socket.get(), 5s, &client_port),
                LINE)
          << client.Output() << client.Errors();
      ASSERT_TRUE(test::SendDatagram(server_socket.get(), client_port, LINE));
      EXPECT_TRUE(client.WaitForOutput(std::string(LINE) + "\n"))
          << client.Output();
      client.Write("\n");
      EXPECT_TRUE(test::ExitedWith(client.Wait(), 0)) << client.Output();
      EXPECT_EQ(client.Output(), test::PortLine(server_port) + test::PROMPT +
                                     LINE + "\n" + test::EMPTY_LINE_END);
      EXPECT_EQ(client.Errors(), probe_lines);
      break;
    }
  }
  // The probe's datagram went to a socket of the test's: it is there exactly
  // when the probe says it was sent.
  EXPECT_EQ(test::ReceiveDatagram(sink.get(), 0ms).has_value(),
            expected.send_udp == DONE);
}

class SandboxTest : public test::NetworkTest,
                    public ::testing::WithParamInterface<test::SuiteProgram> {};

TEST_P(SandboxTest, TakesFilesPortsAndSignalsAwayAndStillServes) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "valgrind answers the Landlock calls with ENOSYS: under it a program "
      "runs as on a kernel without Landlock, which LandlockRefusedTest shows");
  SCOPED_TRACE("Landlock ABI " + std::to_string(LandlockAbi()));
  ProbeThenServe(GetParam(), SandboxedResults(), SandboxedResults(true));
}

INSTANTIATE_TEST_SUITE_P(Programs, SandboxTest,
                         ::testing::ValuesIn(test::Programs()),
                         test::ProgramName);

struct RefusalCase {
  test::SuiteProgram program;
  const char* kernel;
  int refusal;
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
  *out << row.program.name << row.kernel;
}

std::vector<RefusalCase> RefusalCases() {
  std::vector<RefusalCase> cases;
  for (const test::SuiteProgram& program : test::Programs()) {
    cases.push_back({program, "WithoutLandlock", ENOSYS});
    cases.push_back({program, "WithLandlockOff", EOPNOTSUPP});
  }
  return cases;
}

class LandlockRefusedTest : public test::NetworkTest,
                            public ::testing::WithParamInterface<RefusalCase> {
};

TEST_P(LandlockRefusedTest, LeavesTheProgramAsItWas) {
  const test::SuiteProgram& row = GetParam().program;
  // Brannix's child signals Brannix, its parent, which runs as it does.
  ProbeThenServe(row, UnsandboxedResults(row), {DONE, DONE, DONE, DONE},
                 GetParam().refusal);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LandlockRefusedTest,
                         ::testing::ValuesIn(RefusalCases()),
                         [](const auto& row) {
                           return std::string(row.param.program.name) +
                                  row.param.kernel;
                         });

}  // namespace
