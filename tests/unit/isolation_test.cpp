// The harness's own promise: each test gets network and mount namespaces of
// its own, and the process is back where it was once the test's fixture is
// gone, its mounts and its network left behind.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/isolation.h"
#include "tests/support/network.h"

namespace {

// A test fixture's namespaces, entered and left the way gtest does it, but
// held by this test so that it can look before, during and after.
class Scope : public test::NetworkTest {
 public:
  void TestBody() override {}
};

ino_t NetworkNamespace() {
  struct stat ns{};
  stat("/proc/self/ns/net", &ns);
  return ns.st_ino;
}

std::string Contents(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(Isolation, EachScopeHasItsOwnNetworkAndMountsAndLeavesNothing) {
  ino_t inside[2] = {0, 0};
  ino_t after[2] = {0, 0};
  std::string services_after[2];
  char directory_before[4096];
  ASSERT_NE(getcwd(directory_before, sizeof directory_before), nullptr);
  for (int i = 0; i < 2; ++i) {
    {
      auto scope = std::make_unique<Scope>();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      inside[i] = NetworkNamespace();
      test::ReplaceSystemFile("/etc/services", "echo 4711/tcp\n");
      EXPECT_EQ(Contents("/etc/services"), "echo 4711/tcp\n");
      // Port 7 is the test's own to take.
      EXPECT_NE(test::ListenTcp(7).get(), -1);
    }
    after[i] = NetworkNamespace();
    services_after[i] = Contents("/etc/services");
    EXPECT_NE(services_after[i], "echo 4711/tcp\n") << "the mount stayed";
    char directory[4096];
    ASSERT_NE(getcwd(directory, sizeof directory), nullptr);
    EXPECT_EQ(std::string(directory), directory_before);
  }
  EXPECT_NE(inside[0], inside[1]) << "the second scope reused the first's";
  EXPECT_NE(inside[0], after[0]);
  EXPECT_EQ(after[0], after[1]) << "the second scope did not go back";
  EXPECT_EQ(services_after[0], services_after[1]);
}

}  // namespace
