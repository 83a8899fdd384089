// Network and mount namespaces of its own for each test, entered before the
// test and left after it, so that a test binary passes run whole and in any
// order as well as one test a process under CTest.
#pragma once

#include <string>

#include <gtest/gtest.h>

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

// How the skip of a check that needs the host's root begins: the one skip
// that does not fail a run (tests/support/main.cpp), and only where the
// process is not the host's root; CTest lists such tests as not run.
inline constexpr const char* NEEDS_HOST_ROOT = "needs the host's root: ";

// Whether a test skipped for `reason` may pass as skipped: when the caller
// accepts skips, or when it needs the host's root and the process is not.
bool SkipAllowed(const std::string& reason, bool host_root,
                 bool skips_accepted);

// For a check that no namespace of the test's own can stand in for (a file
// capability on an installed program, a package install): skips the test,
// saying `reason`, unless it runs as the host's root.
#define SKIP_UNLESS_HOST_ROOT(reason) \
  if (!::test::IsHostRoot()) GTEST_SKIP() << ::test::NEEDS_HOST_ROOT << (reason)

// Bind-mounts a file holding `content` over `path` for the rest of the test.
void ReplaceSystemFile(const std::string& path, const std::string& content);

// A services database whose only "echo" entries are those given (port 0:
// none for that protocol).
std::string ServicesFile(int tcp_echo_port, int udp_echo_port);

}  // namespace test
