// The programs that wait with select() refuse a socket that no read set can
// hold (descriptor FD_SETSIZE and above) before their first wait, and end as
// a failed wait ends them.
#include <string>

#include <gtest/gtest.h>
#include <sys/select.h>

#include "tests/support/isolation.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace {

class SocketBeyondTheReadSetTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<test::SuiteProgram> {};

TEST_P(SocketBeyondTheReadSetTest, EndsWithStatus1BeforeItsFirstWait) {
  SKIP_UNDER_PREFIX(
      "valgrind",
      "takes every descriptor below FD_SETSIZE for the program's socket; "
      "valgrind's start keeps one of them");
  const test::SuiteProgram& row = GetParam();
  // Every descriptor below FD_SETSIZE taken: the socket gets FD_SETSIZE.
  test::Program program(row.path(), {.args = test::Arguments(row),
                                     .first_descriptor = FD_SETSIZE});
  EXPECT_TRUE(test::ExitedWith(program.Wait(), 1));
  EXPECT_EQ(program.Output(), test::StartLines(row, FD_SETSIZE));
  // Vestrel ends silently after any failed wait.
  EXPECT_EQ(program.Errors(), row.serves == test::Serves::ICMP
                                  ? ""
                                  : "select(): Too many open files\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, SocketBeyondTheReadSetTest,
                         ::testing::ValuesIn(test::ProgramsWaitingInSelect()),
                         test::ProgramName);

}  // namespace
