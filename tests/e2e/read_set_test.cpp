// The programs that wait with select() refuse a socket that no read set can
// hold (descriptor FD_SETSIZE and above) before their first wait, and end as
// a failed wait ends them.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/select.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/process.h"

namespace {

struct ProgramCase {
  const char* name;
  const char* path;
  std::vector<std::string> args;
  std::string output;  // everything printed, with the socket FD_SETSIZE
  std::string errors;
};

void PrintTo(const ProgramCase& row, std::ostream* out) { *out << row.name; }

class SocketBeyondTheReadSetTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(SocketBeyondTheReadSetTest, EndsWithStatus1BeforeItsFirstWait) {
  const ProgramCase& row = GetParam();
  // Every descriptor below FD_SETSIZE taken: the socket gets FD_SETSIZE.
  test::Program program(row.path,
                        {.args = row.args, .first_descriptor = FD_SETSIZE});
  std::optional<int> status = program.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(program.Output(), row.output);
  EXPECT_EQ(program.Errors(), row.errors);
}

const std::string PORT_LINE = test::PortLine(test::PORT);
const std::string SELECT_FAILED = "select(): Too many open files\n";

INSTANTIATE_TEST_SUITE_P(
    Programs, SocketBeyondTheReadSetTest,
    ::testing::ValuesIn(std::vector<ProgramCase>{
        {"Quorvel",
         Quorvel_PATH,
         {std::to_string(test::PORT)},
         test::QUORVEL_BANNER + test::SocketLine("TCP", FD_SETSIZE) + PORT_LINE,
         SELECT_FAILED},
        {"Brannix",
         Brannix_PATH,
         {std::to_string(test::PORT)},
         test::BRANNIX_BANNER + test::SocketLine("TCP", FD_SETSIZE) + PORT_LINE,
         SELECT_FAILED},
        {"Saldrin",
         Saldrin_PATH,
         {std::to_string(test::PORT)},
         test::SALDRIN_BANNER + test::SocketLine("UDP", FD_SETSIZE) + PORT_LINE,
         SELECT_FAILED},
        // Vestrel ends silently after any failed wait.
        {"Vestrel",
         Vestrel_PATH,
         {},
         test::VESTREL_BANNER + test::SocketLine("ICMP", FD_SETSIZE),
         ""},
    }),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
