/*
 * Checks the exact text DescribeIcmpMessage prints for an ICMP type and code. One parameterized
 * test captures the output of each row and compares it whole, so a stray blank or line feed fails
 * it. Four tables feed that test: the types, the codes of type 3, the codes of type 5, and types
 * whose output stays the same whatever the code.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "icmp/icmp_describe.h"
#include "tests/support/run_captured.h"

namespace {

struct DescriptionCase {
  // Type and code are int so that they print as numbers, but must stay within 0 to 255: the test
  // narrows them to uint8_t, and 256 would be tried as 0.
  int type;
  int code;
  // The whole output, leading blanks and line feed included; empty where nothing may be printed.
  std::string written;
};

// How a row shows in test names and failures.
void PrintTo(const DescriptionCase& row, std::ostream* out) {
  *out << "type " << row.type << ", code " << row.code;
}

class DescribeIcmpMessageTest
    : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DescribeIcmpMessageTest, WritesOneLineOrNothing) {
  const DescriptionCase& row = GetParam();
  test::Captured run = test::RunCaptured([&] {
    DescribeIcmpMessage(static_cast<uint8_t>(row.type),
                        static_cast<uint8_t>(row.code));
  });
  // A type without a description is no error: the status is 0 and the error output empty for those
  // rows too.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, row.written);
  EXPECT_EQ(run.err, "");
}

// Builds the name from the pair alone, so {3, 1} becomes Type3Code1. gtest wants names unique
// within an instantiation, so a pair may stand only once in a table; in another table the prefix
// tells it apart.
std::string CaseName(const ::testing::TestParamInfo<DescriptionCase>& info) {
  return "Type" + std::to_string(info.param.type) + "Code" +
         std::to_string(info.param.code);
}

// Covers each type from 0 to 18 with code 0, including 1, 2, 6 and 7, which print nothing. Types 3
// and 5 already show the text of their code 0 here, so their own tables start at code 1.
INSTANTIATE_TEST_SUITE_P(TypeTable, DescribeIcmpMessageTest,
                         ::testing::ValuesIn(std::vector<DescriptionCase>{
                             {0, 0, "  echo reply\n"},
                             {1, 0, ""},
                             {2, 0, ""},
                             {3, 0, "  unreachable (network unreachable)\n"},
                             {4, 0, "  source quench\n"},
                             {5, 0, "  redirect (network)\n"},
                             {6, 0, ""},
                             {7, 0, ""},
                             {8, 0, "  echo request\n"},
                             {9, 0, "  router advertisement\n"},
                             {10, 0, "  router solicitation\n"},
                             {11, 0, "  time exceeded\n"},
                             {12, 0, "  ip header bad\n"},
                             {13, 0, "  timestamp request\n"},
                             {14, 0, "  timestamp reply\n"},
                             {15, 0, "  information request\n"},
                             {16, 0, "  information reply\n"},
                             {17, 0, "  address mask request\n"},
                             {18, 0, "  address mask reply\n"},
                             // past the table: nothing, not even an empty line
                             {19, 0, ""},
                             {40, 3, ""},
                             {255, 255, ""},
                         }),
                         CaseName);

// Code 12 is the last with a text. 13 is the first past it and 255 the largest a byte holds; both
// lose the parentheses but keep the line.
INSTANTIATE_TEST_SUITE_P(
    UnreachableCodes, DescribeIcmpMessageTest,
    ::testing::ValuesIn(std::vector<DescriptionCase>{
        {3, 1, "  unreachable (host unreachable)\n"},
        {3, 2, "  unreachable (bad protocol)\n"},
        {3, 3, "  unreachable (port unreachable)\n"},
        {3, 4, "  unreachable (fragmentation need but DF bit is set)\n"},
        {3, 5, "  unreachable (source routing failed)\n"},
        {3, 6, "  unreachable (unknown net)\n"},
        {3, 7, "  unreachable (unknown hos)\n"},
        {3, 8, "  unreachable (source host isolated)\n"},
        {3, 9, "  unreachable (prohibited access to network)\n"},
        {3, 10, "  unreachable (prohibited access to host)\n"},
        {3, 11, "  unreachable (bad tos for ne)\n"},
        {3, 12, "  unreachable (bad tos for host)\n"},
        // past the code table the line ends in the blank
        {3, 13, "  unreachable \n"},
        {3, 255, "  unreachable \n"},
    }),
    CaseName);

// The same limits for type 5: code 3 is the last with a text, and from 4 on only the word and its
// blank remain.
INSTANTIATE_TEST_SUITE_P(RedirectCodes, DescribeIcmpMessageTest,
                         ::testing::ValuesIn(std::vector<DescriptionCase>{
                             {5, 1, "  redirect (host)\n"},
                             {5, 2, "  redirect (tos and net)\n"},
                             {5, 3, "  redirect (tos and host)\n"},
                             {5, 4, "  redirect \n"},
                             {5, 255, "  redirect \n"},
                         }),
                         CaseName);

// Nonzero codes must change nothing for these types: {11, 1} prints the line that {11, 0} prints
// in TypeTable, and types that print nothing stay silent even with a code that has a text under
// type 3 or 5.
INSTANTIATE_TEST_SUITE_P(CodeNotLookedAt, DescribeIcmpMessageTest,
                         ::testing::ValuesIn(std::vector<DescriptionCase>{
                             {0, 200, "  echo reply\n"},
                             {8, 3, "  echo request\n"},
                             {11, 1, "  time exceeded\n"},
                             {18, 255, "  address mask reply\n"},
                             {1, 3, ""},
                             {2, 255, ""},
                             {6, 1, ""},
                             {7, 5, ""},
                         }),
                         CaseName);

}  // namespace
