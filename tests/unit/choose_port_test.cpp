/*
 * Checks how a port argument becomes a number and how ChoosePort chooses between that number and
 * the services database. One table of arguments feeds two tests: one calls ConvertPortArgument
 * directly, the other runs ChoosePort on the same row and compares what it prints and returns.
 * Tests that depend on the database first put their own /etc/services in place, then run
 * ChoosePort through RunCaptured, because its output and exit status are part of what is checked.
 */
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/socket_tools.h"
#include "tests/support/fixed_lines.h"
#include "tests/support/isolation.h"
#include "tests/support/run_captured.h"

namespace {

// A port argument, what it converts to, and whether ChoosePort takes that
// value (else it falls back to the services database's entry, port 7 here).
struct ArgumentCase {
  const char* name;
  const char* text;
  // Checked for rejected rows too: 65535 and -1 come out of the conversion as they are, and only
  // ChoosePort turns them down.
  int value;
  bool taken;
};

void PrintTo(const ArgumentCase& row, std::ostream* out) {
  *out << "argument \"" << row.text << "\"";
}

// NetworkTest gives each row its own mounts, so a replaced /etc/services is gone before the next
// row runs.
class PortArgumentTest : public test::NetworkTest,
                         public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(PortArgumentTest, ConvertsLikeAtoiButSaturates) {
  EXPECT_EQ(ConvertPortArgument(GetParam().text), GetParam().value);
}

TEST_P(PortArgumentTest, ChoosePortTakesOnly1To65534) {
  // No row converts to 7, so a fallback cannot pass for a taken argument.
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7, 7));
  const ArgumentCase& row = GetParam();
  test::Captured run = test::RunCaptured([&] {
    uint16_t port = ChoosePort(row.text, "tcp");
    printf("returned %d\n", ntohs(port));
  });
  EXPECT_EQ(run.exit_code, 0);
  if (row.taken) {
    EXPECT_EQ(run.out, test::PortLine(row.value) + "returned " +
                           std::to_string(row.value) + "\n");
  } else {
    // A rejected argument is not fatal while an entry exists: the rejection comes first, then the
    // default port's line, and the status stays 0.
    EXPECT_EQ(run.out,
              test::REJECTED_PORT + test::DefaultPortLine(7) + "returned 7\n");
  }
  EXPECT_EQ(run.err, "");
}

// Rows sit on both sides of each limit: 65534 is taken, 65535 is not. 4294967297 is 2^32 + 1, so a
// conversion that wrapped at 32 bits would give 1, a port ChoosePort takes.
INSTANTIATE_TEST_SUITE_P(
    Table, PortArgumentTest,
    ::testing::ValuesIn(std::vector<ArgumentCase>{
        {"Plain", "8080", 8080, true},
        {"TrailingText", "8080x", 8080, true},
        {"LeadingBlankAndZero", " 08080", 8080, true},
        {"EveryLeadingSpace", "\t\n\v\f\r 42", 42, true},
        {"PlusSign", "+80", 80, true},
        {"Lowest", "1", 1, true},
        {"Highest", "65534", 65534, true},
        {"ManyLeadingZeros", "000000000000000000065534", 65534, true},
        {"RangeReadsItsStart", "8000-8010", 8000, true},
        {"PastTheHighest", "65535", 65535, false},
        {"Zero", "0", 0, false},
        {"Negative", "-1", -1, false},
        {"HexIsZero", "0x50", 0, false},
        {"NoDigits", "abc", 0, false},
        {"Empty", "", 0, false},
        {"SignAlone", "+", 0, false},
        {"BlankAfterSign", "- 5", 0, false},
        {"IntMax", "2147483647", INT_MAX, false},
        {"SaturatesAboveIntMax", "2147483648", INT_MAX, false},
        {"SaturatesFarAbove", "99999999999", INT_MAX, false},
        {"DoesNotWrapPast32Bits", "4294967297", INT_MAX, false},
        {"IntMin", "-2147483648", INT_MIN, false},
        {"SaturatesBelowIntMin", "-99999999999999999999999", INT_MIN, false},
    }),
    [](const auto& row) { return std::string(row.param.name); });

using ServicesDatabaseTest = test::NetworkTest;

// Without an argument there is nothing to reject, so the default port's line stands alone.
TEST_F(ServicesDatabaseTest, NoArgumentTakesTheEntryAlone) {
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7, 7));
  test::Captured run = test::RunCaptured(
      [] { printf("returned %d\n", ntohs(ChoosePort(nullptr, "tcp"))); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, test::DefaultPortLine(7) + "returned 7\n");
  EXPECT_EQ(run.err, "");
}

TEST(ChoosePort, ReturnsThePortInNetworkByteOrder) {
  test::Captured run = test::RunCaptured([] {
    uint16_t port = ChoosePort("8080", "udp");
    // Reads the bytes as they lie in memory, so the check holds on any host: 8080 is 0x1f90, and
    // the high byte 1f must come first.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&port);
    printf("%02x %02x\n", bytes[0], bytes[1]);
  });
  EXPECT_EQ(run.out, "Using port number 8080\n1f 90\n");
}

TEST_F(ServicesDatabaseTest, ValidArgumentNeedsNoEntry) {
  // Zeros leave both protocols unlisted, so a run that needed the entry would end with status 1.
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(0, 0));
  test::Captured run = test::RunCaptured([] { ChoosePort("9000", "tcp"); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Using port number 9000\n");
}

TEST_F(ServicesDatabaseTest, MissingEntryEndsWithStatusOne) {
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(0, 0));
  struct Row {
    const char* argument;
    const char* protocol;
    std::string out;
  };
  // ChoosePort ends its process here, so each row gets a run of its own. The last row fixes the
  // order: the rejection, then the missing entry.
  for (const Row& row : {
           Row{nullptr, "tcp", test::NotListed("tcp")},
           Row{nullptr, "udp", test::NotListed("udp")},
           Row{"0", "udp", test::REJECTED_PORT + test::NotListed("udp")},
       }) {
    test::Captured run =
        test::RunCaptured([&] { ChoosePort(row.argument, row.protocol); });
    EXPECT_EQ(run.exit_code, 1) << row.protocol;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ServicesDatabaseTest, DefaultPortComesFromTheEntryOfTheProtocol) {
  // Two different ports, so that an answer taken from the other protocol's entry shows.
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7007, 7008));
  test::Captured tcp = test::RunCaptured([] { ChoosePort(nullptr, "tcp"); });
  test::Captured udp = test::RunCaptured([] { ChoosePort(nullptr, "udp"); });
  EXPECT_EQ(tcp.out, "Using default port number 7007\n");
  EXPECT_EQ(udp.out, "Using default port number 7008\n");
}

}  // namespace
