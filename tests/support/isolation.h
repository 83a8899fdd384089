// Network and mount namespaces of its own for each test, entered before the
// test and left after it, so that a test binary passes run whole and in any
// order as well as one test a process under CTest.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "tests/support/program_prefix.h"

namespace test {

// Base fixture of every test that starts a program or touches /etc: the test
// runs in a fresh network namespace (with lo up) and mount namespace, and the
// process is back in its own ones once the fixture is gone. There the test is
// root of its network: port 7, raw sockets and bind mounts over /etc work. As
// root this takes nothing more; as an ordinary user the process first enters a
// user namespace of its own, once. Lacking either way, the test fails with the
// reason.
class NetworkTest : public ::testing::Test {
 protected:
  NetworkTest();
  ~NetworkTest() override;

 private:
  bool entered_ = false;
};

// True when the process runs as root of the host's own user namespace, not
// merely as root of a namespace of its own.
bool IsHostRoot();

// How the skip of a check that needs the host's root begins: a skip that
// does not fail a run (tests/support/main.cpp), and only where the process is
// not the host's root; CTest lists such tests as not run.
inline constexpr const char* NEEDS_HOST_ROOT = "needs the host's root: ";

// How the skip of a test that cannot mean the same with every program under
// a prefix's command begins, the command's name and ": " after it: it does not
// fail a run under that command, and only such a run.
inline constexpr const char* MEANS_OTHERWISE_UNDER = "means otherwise under ";

// Whether a test skipped for `reason` may pass as skipped: when the caller
// accepts skips, when it needs the host's root and the process is not, or
// when it means otherwise under `prefix_command` (ProgramPrefixCommand()).
bool SkipAllowed(const std::string& reason, bool host_root,
                 const std::string& prefix_command, bool skips_accepted);

// For a check that no namespace of the test's own can stand in for (a file
// capability on an installed program, a package install): skips the test,
// saying `reason`, unless it runs as the host's root.
#define SKIP_UNLESS_HOST_ROOT(reason) \
  if (!::test::IsHostRoot()) GTEST_SKIP() << ::test::NEEDS_HOST_ROOT << (reason)

// For a test that a prefix's command would make mean something else (its own
// descriptors counted as the program's, a limit too low for the command
// itself): skips it, saying `reason`, when the programs run under `command`
// ("valgrind": `ctest --preset memcheck`; "strace": tools/trace-syscalls).
// What each test needs of its surroundings stands in the test itself.
#define SKIP_UNDER_PREFIX(command, reason)                           \
  if (::test::ProgramPrefixCommand() == (command))                   \
  GTEST_SKIP() << ::test::MEANS_OTHERWISE_UNDER << (command) << ": " \
               << (reason)

// Bind-mounts a file holding `content` over `path` for the rest of the test.
void ReplaceSystemFile(const std::string& path, const std::string& content);

// A services database whose only "echo" entries are those given (port 0:
// none for that protocol).
std::string ServicesFile(int tcp_echo_port, int udp_echo_port);

}  // namespace test
