// What the servers and Vestrel hold under their units' sandbox, which
// tests/units/unit-sandbox takes for them as the harness's program prefix
// (registered with that prefix alone, label service_sandbox): each starts on
// the port that needs the unit's capability, serves once and then holds
// nothing; a stand-in started under each unit holds that capability alone
// and is killed by a call that the unit's filter takes away; a start that no
// unit gives is refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/scratch_folder.h"

namespace {

using test::Program;
using test::Serves;
using test::SuiteProgram;

// Run directly rather than by CTest, the binary still starts every program
// in its unit's sandbox: the prefix that CTest sets is its own default, put
// in place before any test reads it.
[[maybe_unused]] const bool PREFIX_IN_PLACE =
    setenv("SUITE_PROGRAM_PREFIX", SERVICE_SANDBOX_PREFIX, 0) == 0;

// The port of the units' instances here: below 1024, so that the program
// binds it only with the unit's capability.
constexpr uint16_t SERVICE_PORT = 7;

// The one capability the program's unit grants, as /proc/<pid>/status shows
// a set that holds it alone: CAP_NET_RAW (13) for Vestrel,
// CAP_NET_BIND_SERVICE (10) for the servers.
std::string UnitsCapability(const SuiteProgram& program) {
  return program.serves == Serves::ICMP ? "0000000000002000"
                                        : "0000000000000400";
}

// "id\tid\tid\tid": real, effective, saved and file system id alike. As the
// host's root the sandbox makes the program user and group 65534; in an
// ordinary user's test it stays uid 0 of a namespace that maps that user
// alone, where uid 0 gains nothing at the exec (unit-sandbox says why).
std::string UnitsIds() {
  return test::AllFourIds(test::IsHostRoot() ? 65534 : 0);
}

void ExpectHoldsNothing(pid_t pid, const SuiteProgram& program,
                        const std::string& who) {
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(test::StatusField(pid, set), test::EMPTY_CAPABILITY_SET)
        << who << " " << set;
  // The program empties its bounding set only with CAP_SETPCAP, which the
  // unit does not grant: what is left is the unit's.
  EXPECT_EQ(test::StatusField(pid, "CapBnd"), UnitsCapability(program)) << who;
  EXPECT_EQ(test::StatusField(pid, "NoNewPrivs"), "1") << who;
  EXPECT_EQ(test::StatusField(pid, "Seccomp"), "2") << who << ": a filter";
  EXPECT_EQ(test::StatusField(pid, "Uid"), UnitsIds()) << who;
  EXPECT_EQ(test::StatusField(pid, "Gid"), UnitsIds()) << who;
  if (test::IsHostRoot()) {
    EXPECT_EQ(test::StatusField(pid, "Groups"), "") << who;
  }
}

std::vector<std::string> UnitsArguments(const SuiteProgram& program) {
  if (program.serves == Serves::ICMP) return {};
  return {std::to_string(SERVICE_PORT)};
}

class ServiceSandboxTest : public test::NetworkTest,
                           public ::testing::WithParamInterface<SuiteProgram> {
};

TEST_P(ServiceSandboxTest, ServesOnceAndHoldsNothingAfter) {
  const SuiteProgram& row = GetParam();
  Program program(row.path(), {.args = UnitsArguments(row)});
  ASSERT_TRUE(program.WaitForOutput(test::StartLines(row, 3, SERVICE_PORT)))
      << program.Output() << program.Errors();
  // A TCP client stays connected, so that Brannix's child is there.
  test::ScopedFd client;
  ASSERT_NO_FATAL_FAILURE(test::ServeOnce(row, program, &client, SERVICE_PORT));
  ExpectHoldsNothing(program.pid(), row, row.name);
  if (std::string(row.name) == "Brannix") {
    std::vector<pid_t> children = test::ChildrenOf(program.pid());
    ASSERT_EQ(children.size(), 1u) << program.Output();
    ExpectHoldsNothing(children[0], row, "child");
  }
  EXPECT_EQ(program.Errors(), "");
  EXPECT_TRUE(program.Running());
}

TEST_P(ServiceSandboxTest, StartsWithTheUnitsCapabilityAloneAndDiesOutsideIt) {
  const SuiteProgram& row = GetParam();
  // filter_probe under the program's name, which the unit's user may reach.
  test::ScratchFolder folder;
  ASSERT_EQ(folder.error(), "");
  const std::string stand_in = folder.Path(row.name);
  std::filesystem::create_symlink(FILTER_PROBE_PATH, stand_in);
  Program probe(stand_in, {.args = UnitsArguments(row)});
  // It waits for its input line; its start is over once stdbuf's exec is.
  const std::string exe = "/proc/" + std::to_string(probe.pid()) + "/exe";
  ASSERT_TRUE(test::PollUntil([&] {
    std::error_code gone;
    return std::filesystem::read_symlink(exe, gone).filename() ==
           "filter_probe";
  })) << probe.Errors();
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd"})
    EXPECT_EQ(test::StatusField(probe.pid(), set), UnitsCapability(row)) << set;
  EXPECT_EQ(test::StatusField(probe.pid(), "NoNewPrivs"), "1");
  EXPECT_EQ(test::StatusField(probe.pid(), "Seccomp"), "2");
  EXPECT_EQ(test::StatusField(probe.pid(), "Uid"), UnitsIds());
  if (test::IsHostRoot()) {
    EXPECT_EQ(test::StatusField(probe.pid(), "Groups"), "");
  }
  probe.Write("go\n");
  std::optional<int> status = probe.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(probe.Output(),
            "socket(AF_UNIX): Address family not supported by protocol\n");
  ASSERT_TRUE(WIFSIGNALED(*status)) << probe.Output();
  EXPECT_EQ(WTERMSIG(*status), SIGSYS);
}

INSTANTIATE_TEST_SUITE_P(Programs, ServiceSandboxTest,
                         ::testing::ValuesIn(test::ProgramsServing(
                             {Serves::TCP_ECHO, Serves::UDP_ECHO,
                              Serves::ICMP})),
                         test::ProgramName);

// So that a test meant for another start fails saying so: a client has no
// unit, and a server's unit names its port. As root of the test's namespace,
// which the sandbox asks for before it looks at the unit.
class ServiceSandboxRefusal : public test::NetworkTest {};

TEST_F(ServiceSandboxRefusal, RefusesAStartThatNoUnitGives) {
  struct Start {
    const char* path;
    std::vector<std::string> args;
    const char* said;
  };
  for (const Start& start : {
           Start{Tamblin_PATH, {"127.0.0.1", "7"}, "no unit in "},
           Start{Mossek_PATH, {}, "Mossek@.service starts Mossek with 1 "},
       }) {
    Program program(start.path, {.args = start.args});
    EXPECT_TRUE(test::ExitedWith(program.Wait(), 126)) << start.path;
    EXPECT_TRUE(program.Errors().starts_with(std::string("unit-sandbox: ") +
                                             start.said))
        << program.Errors();
  }
}

}  // namespace
