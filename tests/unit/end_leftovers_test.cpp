#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/proc_census.h"
#include "tests/support/process.h"
#include "tests/support/reaper.h"

namespace {

// What a test's child leaves behind, and the names of the processes that
// EndLeftovers must then kill: those still alive after its grace, never one
// that ends within it.
struct LeftoverCase {
  const char* name;
  const char* script;  // run by sh -c as a child of the test
  bool shell_ends;     // the shell itself ends at once (it is waited for)
  std::vector<std::string> killed;
};

const LeftoverCase LEFTOVER_CASES[] = {
    {"Nothing", "exit 0", true, {}},
    {"OrphanedGrandchild", "sleep 30 & exit 0", true, {"sleep"}},
    // It stops itself before it could become a sleep.
    {"StoppedOrphan", "sh -c 'kill -STOP $$; exec sleep 30' & exit 0", true,
     {"sh"}},
    {"ChildAndGrandchild", "sleep 30 & wait", false, {"sh", "sleep"}},
    {"OrphanEndingWithinTheGrace", "(sleep 0.2) & exit 0", true, {}},
};

void PrintTo(const LeftoverCase& row, std::ostream* out) {
  *out << "sh -c \"" << row.script << "\"";
}

class EndLeftoversTest : public ::testing::TestWithParam<LeftoverCase> {};

// The command name in "pid 1234 (sleep): sleep 30".
std::string CommandName(const std::string& line) {
  size_t open = line.find('(');
  size_t close = line.find("): ");
  if (open == std::string::npos || close == std::string::npos) return line;
  return line.substr(open + 1, close - open - 1);
}

TEST_P(EndLeftoversTest, KillsAndReapsWhatOutlivesTheGrace) {
  const LeftoverCase& row = GetParam();
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", row.script, nullptr);
    _exit(127);
  }
  if (row.shell_ends) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(test::ExitedWith(status, 0));
  } else {
    ASSERT_TRUE(test::PollUntil(
        [&] { return test::ChildrenOf(child).size() == 1; }));
  }

  std::vector<std::string> names;
  for (const std::string& line : test::EndLeftovers(std::chrono::seconds(1)))
    names.push_back(CommandName(line));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, row.killed);
  // Killed or ended, every one is reaped: no zombie is left either.
  EXPECT_EQ(test::ChildrenOf(getpid()), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(Cases, EndLeftoversTest,
                         ::testing::ValuesIn(LEFTOVER_CASES),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
