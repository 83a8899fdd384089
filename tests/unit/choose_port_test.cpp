#include <climits>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/socket_tools.h"
#include "tests/support/network.h"
#include "tests/support/run_captured.h"

namespace {

struct ConversionCase {
  const char* text;
  int value;
};

class ConvertPortArgumentTest
    : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ConvertPortArgumentTest, ReadsLikeAtoiButSaturates) {
  EXPECT_EQ(ConvertPortArgument(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConvertPortArgumentTest,
    ::testing::ValuesIn(std::vector<ConversionCase>{
        {"8080", 8080},
        {"8080x", 8080},
        {" 08080", 8080},
        {"\t\n\v\f\r 42", 42},
        {"+80", 80},
        {"-1", -1},
        {"0x50", 0},
        {"abc", 0},
        {"", 0},
        {"+", 0},
        {"- 5", 0},
        {"8000-8010", 8000},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"99999999999", INT_MAX},
        {"4294967297", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-99999999999999999999999", INT_MIN},
        {"000000000000000000065534", 65534},
    }));

struct PortCase {
  const char* argument;  // null: not given
  std::string printed;
  int port;  // host order
};

class ChoosePortTest : public test::NetworkTest,
                       public ::testing::WithParamInterface<PortCase> {};

TEST_P(ChoosePortTest, PrintsAndReturnsThePortTaken) {
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7, 7));
  const PortCase& row = GetParam();
  test::Captured run = test::RunCaptured([&] {
    uint16_t port = ChoosePort(row.argument, "tcp");
    printf("returned %d\n", ntohs(port));
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, row.printed + "returned " + std::to_string(row.port) +
                         "\n");
  EXPECT_EQ(run.err, "");
}

const std::string REJECTED =
    "Incorrect command line. Port number expected\n"
    "Using default port number 7\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ChoosePortTest,
    ::testing::ValuesIn(std::vector<PortCase>{
        {nullptr, "Using default port number 7\n", 7},
        {"8080", "Using port number 8080\n", 8080},
        {"8080x", "Using port number 8080\n", 8080},
        {" 08080", "Using port number 8080\n", 8080},
        {"+80", "Using port number 80\n", 80},
        {"1", "Using port number 1\n", 1},
        {"65534", "Using port number 65534\n", 65534},
        {"65535", REJECTED, 7},
        {"0", REJECTED, 7},
        {"-1", REJECTED, 7},
        {"0x50", REJECTED, 7},
        {"abc", REJECTED, 7},
        {"", REJECTED, 7},
        {"99999999999", REJECTED, 7},
        {"4294967297", REJECTED, 7},
    }));

TEST(ChoosePort, ReturnsThePortInNetworkByteOrder) {
  test::Captured run = test::RunCaptured([] {
    uint16_t port = ChoosePort("8080", "udp");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&port);
    printf("%02x %02x\n", bytes[0], bytes[1]);
  });
  EXPECT_EQ(run.out, "Using port number 8080\n1f 90\n");
}

class ServicesDatabaseTest : public test::NetworkTest {};

TEST_F(ServicesDatabaseTest, ValidArgumentNeedsNoEntry) {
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
  for (const Row& row : {
           Row{nullptr, "tcp",
               "The echo/tcp protocol is not listed in the etc/services "
               "file\n"},
           Row{nullptr, "udp",
               "The echo/udp protocol is not listed in the etc/services "
               "file\n"},
           Row{"0", "udp",
               "Incorrect command line. Port number expected\n"
               "The echo/udp protocol is not listed in the etc/services "
               "file\n"},
       }) {
    test::Captured run =
        test::RunCaptured([&] { ChoosePort(row.argument, row.protocol); });
    EXPECT_EQ(run.exit_code, 1) << row.protocol;
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(ServicesDatabaseTest, DefaultPortComesFromTheEntryOfTheProtocol) {
  test::ReplaceSystemFile("/etc/services", test::ServicesFile(7007, 7008));
  test::Captured tcp = test::RunCaptured([] { ChoosePort(nullptr, "tcp"); });
  test::Captured udp = test::RunCaptured([] { ChoosePort(nullptr, "udp"); });
  EXPECT_EQ(tcp.out, "Using default port number 7007\n");
  EXPECT_EQ(udp.out, "Using default port number 7008\n");
}

}  // namespace
