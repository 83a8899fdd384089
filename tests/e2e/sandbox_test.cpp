// What every program can no longer do once its start-up is done: a preloaded
// probe (tests/support/sandbox_probe.cpp) makes attempts at its first wait or
// send, and the program then does its whole job. Landlock alone (the
// system-call filter refused, as by a kernel without seccomp filters) takes
// away opening a file, binding a TCP port, sending a datagram elsewhere and
// signalling the test; with the filter too, every attempt of the probe's
// table fails with EPERM, in the program and in a child it forks. With both
// layers refused every try succeeds, the job is the same, and the servers
// and the listener still hold no-new-privileges.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_peer.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scratch_folder.h"

namespace {

using namespace std::chrono_literals;
using test::Program;

constexpr uint16_t PROBE_TCP_PORT = test::PORT + 1;
constexpr const char* DENIED = "Permission denied";
constexpr const char* NOT_PERMITTED = "Operation not permitted";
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

// The process's file-creation mask, left as it was.
mode_t CurrentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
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

// How the probe runs: which attempts, the lines they give in the program
// and in the child that Brannix forks (which probes too), whether its UDP
// datagram arrives, which layers the harness refuses, and more environment.
struct ProbeRun {
  std::string attempts;
  std::string lines;
  std::string lines_in_child;
  bool datagram_arrives = false;
  int landlock_refusal = 0;
  bool seccomp_refused = false;
  bool pipes_refused = false;
  std::vector<std::string> environment = {};
};

ProbeRun LandlockRun(const ProbeResults& expected,
                     const ProbeResults& expected_in_child) {
  return {"open,bind,send,signal", ProbeLines(expected),
          ProbeLines(expected_in_child), expected.send_udp == DONE};
}

// Starts the row's program with the probe loaded, makes it probe and do its
// whole job once, and checks both: the probe's lines on stderr as `run` says,
// the datagram of the probe's send arrived or not, what the user sees the
// same as without any probe, and a server or the listener holding
// no-new-privileges, whatever the harness refused.
void ProbeThenServe(const test::SuiteProgram& row, const ProbeRun& run) {
  PreloadableProgram binary(row.path());
  test::ScopedFd sink = test::BindUdp();
  test::StartOptions options{
      .preload = SANDBOX_PROBE_PATH,
      .environment = {"SANDBOX_PROBE_TCP_PORT=" +
                          std::to_string(PROBE_TCP_PORT),
                      "SANDBOX_PROBE_UDP_PORT=" +
                          std::to_string(test::LocalPort(sink.get())),
                      "SANDBOX_PROBE_ATTEMPTS=" + run.attempts},
      .landlock_refusal = run.landlock_refusal,
      .seccomp_refused = run.seccomp_refused,
      .pipes_refused = run.pipes_refused};
  options.environment.insert(options.environment.end(),
                             run.environment.begin(), run.environment.end());
  std::string probe_lines = run.lines;
  const auto holds_no_new_privileges = [&row](pid_t pid) {
    if (!row.IsClient()) {
      EXPECT_EQ(test::StatusField(pid, "NoNewPrivs"), "1") << row.name;
    }
  };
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
      if (std::string(row.name) == "Brannix") probe_lines += run.lines_in_child;
      EXPECT_EQ(server.Errors(), probe_lines);
      EXPECT_TRUE(server.Running());
      holds_no_new_privileges(server.pid());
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
      holds_no_new_privileges(server.pid());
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
      holds_no_new_privileges(listener.pid());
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
            run.datagram_arrives);
}

class SandboxTest : public test::NetworkTest,
                    public ::testing::WithParamInterface<test::SuiteProgram> {};

TEST_P(SandboxTest, LandlockAloneTakesFilesPortsAndSignalsAwayAndStillServes) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "valgrind answers the Landlock calls with ENOSYS: under it a program "
      "runs as on a kernel without Landlock, which LandlockRefusedTest shows");
  SCOPED_TRACE("Landlock ABI " + std::to_string(LandlockAbi()));
  ProbeRun run = LandlockRun(SandboxedResults(), SandboxedResults(true));
  run.seccomp_refused = true;
  ProbeThenServe(GetParam(), run);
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

TEST_P(LandlockRefusedTest, WithTheFilterRefusedTooLeavesTheProgramAsItWas) {
  const test::SuiteProgram& row = GetParam().program;
  // Brannix's child signals Brannix, its parent, which runs as it does.
  ProbeRun run = LandlockRun(UnsandboxedResults(row), {DONE, DONE, DONE, DONE});
  run.landlock_refusal = GetParam().refusal;
  run.seccomp_refused = true;
  ProbeThenServe(row, run);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LandlockRefusedTest,
                         ::testing::ValuesIn(RefusalCases()),
                         [](const auto& row) {
                           return std::string(row.param.program.name) +
                                  row.param.kernel;
                         });

// A pseudo-terminal of the test's own, the probe's "terminal it was started
// from": what is typed into it comes back on the master side as its echo.
class TestTerminal {
 public:
  TestTerminal() {
    char name[64] = "";
    if (openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  ~TestTerminal() {
    close(master_);
    close(slave_);
  }
  const std::string& path() const { return path_; }
  // What has arrived on the master side, after a short wait for more.
  std::string Arrived() {
    std::string text;
    pollfd ready{master_, POLLIN, 0};
    for (int reads = 0; reads < 16 && poll(&ready, 1, 200) == 1; ++reads) {
      char chunk[256];
      ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// One attempt of the probe's table: its name there, the words of its line,
// and whether it is the listener's alone (its raw socket).
struct FilterAttempt {
  const char* name;
  const char* what;
  bool listener_alone = false;
};

// The attempts of a taken-over program that Landlock does not cover, and
// the four it does (each now refused before it reaches Landlock).
const std::vector<FilterAttempt>& FilterAttempts() {
  static const std::vector<FilterAttempt> attempts = {
      {"tiocsti", "type into the terminal"},
      {"mptcp", "connect an MPTCP socket"},
      {"listen", "listen on an unbound TCP socket"},
      {"raw_send", "send on the socket it waits on", true},
      {"hdrincl", "set IP_HDRINCL on it", true},
      {"chmod", "chmod a file"},
      {"chown", "chown a file"},
      {"utimes", "touch a file"},
      {"setxattr", "set an extended attribute"},
      {"memfd", "create a memory file"},
      {"execveat", "exec by descriptor"},
      {"msgget", "make a message queue"},
      {"shmget", "make shared memory"},
      {"add_key", "add a key"},
      {"io_uring", "set up an io_uring"},
      {"unshare", "make a user namespace"},
      {"netlink", "open a netlink socket"},
      {"ping", "open a ping socket"},
      {"socketpair", "make a socket pair"},
      {"ptrace", "ask to be traced"},
      {"personality", "ask its personality"},
      {"open", "open /etc/hostname"},
      {"bind", "bind a TCP port"},
      {"send", "send a UDP datagram"},
      {"signal", "signal the parent"},
  };
  return attempts;
}

struct FilterCase {
  test::SuiteProgram program;
  FilterAttempt attempt;
};

void PrintTo(const FilterCase& row, std::ostream* out) {
  *out << row.program.name << " " << row.attempt.name;
}

// The sanitizer build's filter allows what its runtime calls: opening files
// (which Landlock still refuses, as SandboxTest shows), ptrace and kill.
bool SanitizerRuntimeAllows(const FilterAttempt& attempt) {
#ifdef SUITE_SANITIZER_READS
  for (const char* allowed : {"open", "ptrace", "signal"})
    if (std::string(attempt.name) == allowed) return true;
#endif
  (void)attempt;
  return false;
}

std::vector<FilterCase> FilterCases() {
  std::vector<FilterCase> cases;
  for (const test::SuiteProgram& program : test::Programs())
    for (const FilterAttempt& attempt : FilterAttempts())
      if ((!attempt.listener_alone || program.serves == test::Serves::ICMP) &&
          !SanitizerRuntimeAllows(attempt))
        cases.push_back({program, attempt});
  return cases;
}

class SystemCallFilterTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<FilterCase> {};

TEST_P(SystemCallFilterTest, RefusesTheAttemptAndTheProgramStillServes) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "valgrind cannot run under a seccomp filter: under it a program runs "
      "without one, as on a kernel without seccomp, which FilterRefusedTest "
      "shows");
  const FilterCase& row = GetParam();
  TestTerminal terminal;
  ASSERT_FALSE(terminal.path().empty());
  test::ScratchFolder folder;
  const std::string file = folder.Path("owned");
  { std::ofstream{file} << "kept\n"; }
  const std::string line = std::string("sandbox probe: ") + row.attempt.what +
                           ": " + NOT_PERMITTED + "\n";
  ProbeRun run{row.attempt.name, line, line};
  run.environment = {"SANDBOX_PROBE_TERMINAL=" + terminal.path(),
                     "SANDBOX_PROBE_FILE=" + file};
  ProbeThenServe(row.program, run);
  EXPECT_EQ(terminal.Arrived(), "");
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644U & ~CurrentUmask());
}

INSTANTIATE_TEST_SUITE_P(Attempts, SystemCallFilterTest,
                         ::testing::ValuesIn(FilterCases()),
                         [](const auto& row) {
                           return std::string(row.param.program.name) + "_" +
                                  row.param.attempt.name;
                         });

class FilterMadeInPlaceTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<test::SuiteProgram> {};

// The filter is made in a child that answers through a pipe; with no pipe
// to be had (no descriptor left), the program makes it itself, and the same
// filter refuses the same attempt.
TEST_P(FilterMadeInPlaceTest, StillRefusesTypingIntoTheTerminal) {
  SKIP_UNDER_PREFIX("valgrind",
                    "valgrind cannot run under a seccomp filter, as "
                    "SystemCallFilterTest says");
  TestTerminal terminal;
  ASSERT_FALSE(terminal.path().empty());
  const std::string line = std::string("sandbox probe: type into the ") +
                           "terminal: " + NOT_PERMITTED + "\n";
  ProbeRun run{"tiocsti", line, line};
  run.pipes_refused = true;
  run.environment = {"SANDBOX_PROBE_TERMINAL=" + terminal.path()};
  ProbeThenServe(GetParam(), run);
  EXPECT_EQ(terminal.Arrived(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, FilterMadeInPlaceTest,
                         ::testing::ValuesIn(test::Programs()),
                         test::ProgramName);

// The kernel's answer to TIOCSTI from a process without CAP_SYS_ADMIN on its
// controlling terminal: EIO where dev.tty.legacy_tiocsti is 0.
bool KernelLetsProcessesTypeIntoTheirTerminal() {
  std::ifstream setting("/proc/sys/dev/tty/legacy_tiocsti");
  int legacy = 1;  // kernels before 6.2 have no such setting, and allow it
  setting >> legacy;
  return legacy != 0;
}

class FilterRefusedTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<test::SuiteProgram> {};

// What the filter takes away first: without it, and with Landlock in place,
// the program types into its terminal, and the test reads it there.
TEST_P(FilterRefusedTest, LetsTheProgramTypeIntoItsTerminal) {
  TestTerminal terminal;
  ASSERT_FALSE(terminal.path().empty());
  const bool typed = KernelLetsProcessesTypeIntoTheirTerminal();
  const std::string line = std::string("sandbox probe: type into the ") +
                           "terminal: " +
                           (typed ? DONE : "Input/output error") + "\n";
  ProbeRun run{"tiocsti", line, line};
  run.seccomp_refused = true;
  run.environment = {"SANDBOX_PROBE_TERMINAL=" + terminal.path()};
  ProbeThenServe(GetParam(), run);
  const std::string arrived = terminal.Arrived();
  // The echo of "id" and its line feed, once from Brannix and once from its
  // child.
  const std::string echo = "id\r\n";
  EXPECT_EQ(arrived, !typed                                 ? ""
                     : std::string(GetParam().name) == "Brannix" ? echo + echo
                                                           : echo);
}

INSTANTIATE_TEST_SUITE_P(Programs, FilterRefusedTest,
                         ::testing::ValuesIn(test::Programs()),
                         test::ProgramName);

#ifdef SUITE_SANITIZER_READS
// The sanitizer build is for the faults found while serving: one raised
// after start-up, inside both sandboxes, is reported with the program's own
// function and line, not as an address in the binary.
class SanitizerReportTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<test::SuiteProgram> {};

TEST_P(SanitizerReportTest, NamesTheFunctionOfAFaultRaisedAfterStartUp) {
  const test::SuiteProgram& row = GetParam();
  Program server(row.path(),
                 {.args = test::Arguments(row),
                  .preload = SANDBOX_PROBE_PATH,
                  .environment = {"SANDBOX_PROBE_ATTEMPTS=double_free"}});
  // The probe frees twice at the first wait, after start-up.
  ASSERT_TRUE(server.Wait(20s).has_value()) << server.Errors();
  const std::string report = server.Errors();
  EXPECT_NE(report.find("ERROR: AddressSanitizer: attempting double-free"),
            std::string::npos)
      << report;
  // Its main's file: mossek.cpp for Mossek.
  std::string source = row.name;
  for (char& c : source) c = static_cast<char>(tolower(c));
  source += ".cpp:";
  EXPECT_NE(report.find(" in main "), std::string::npos) << report;
  EXPECT_NE(report.find(source), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SanitizerReportTest,
    ::testing::ValuesIn(test::ProgramsServing(
        {test::Serves::TCP_ECHO, test::Serves::UDP_ECHO, test::Serves::ICMP})),
    test::ProgramName);
#endif

}  // namespace
