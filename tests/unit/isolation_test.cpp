// The harness's own promises: each test gets network and mount namespaces of
// its own, and the process is back where it was once the test's fixture is
// gone, its mounts and its network left behind; and a skipped test fails,
// but for the one kind of skip that may pass.
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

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

// A skip's reason, who runs the test, the command the programs run under,
// whether the caller accepts skips, and whether the skip may pass
// (tests/support/main.cpp fails it otherwise).
struct SkipCase {
  const char* name;
  std::string reason;
  bool host_root;
  std::string prefix_command;
  bool skips_accepted;
  bool allowed;
};

void PrintTo(const SkipCase& row, std::ostream* out) { *out << row.name; }

class SkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipTest, PassesOnlyForWantOfTheHostsRootUnderItsPrefixOrWhenAccepted) {
  const SkipCase& row = GetParam();
  EXPECT_EQ(test::SkipAllowed(row.reason, row.host_root, row.prefix_command,
                              row.skips_accepted),
            row.allowed);
}

const std::string NEEDS_ROOT =
    std::string(test::NEEDS_HOST_ROOT) + "a file capability";
const std::string NOT_UNDER_VALGRIND =
    std::string(test::MEANS_OTHERWISE_UNDER) + "valgrind: its descriptors";

INSTANTIATE_TEST_SUITE_P(
    Table, SkipTest,
    ::testing::ValuesIn(std::vector<SkipCase>{
        {"AnyOtherSkipFails", "no route to the test's peer", false, "", false,
         false},
        {"AnyOtherSkipFailsTheHostsRootToo", "not implemented", true, "",
         false, false},
        {"AnyOtherSkipFailsUnderAPrefix", "not implemented", false, "valgrind",
         false, false},
        {"NeedingRootPassesForAnOrdinaryUser", NEEDS_ROOT, false, "", false,
         true},
        {"NeedingRootFailsAsTheHostsRoot", NEEDS_ROOT, true, "", false, false},
        {"TheMarkMidReasonCounts", "Vestrel " + NEEDS_ROOT, false, "", false,
         true},
        {"OtherwiseUnderItsPrefixPassesUnderIt", NOT_UNDER_VALGRIND, true,
         "valgrind", false, true},
        {"OtherwiseUnderItsPrefixFailsWithoutOne", NOT_UNDER_VALGRIND, false,
         "", false, false},
        {"OtherwiseUnderItsPrefixFailsUnderAnother", NOT_UNDER_VALGRIND, true,
         "strace", false, false},
        {"AcceptedSkipsPass", "not implemented", true, "", true, true},
        {"AcceptedSkipsPassWithoutReason", "", false, "", true, true},
    }),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
