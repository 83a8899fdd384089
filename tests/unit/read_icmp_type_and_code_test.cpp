#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <ostream>
#include <string>
#include <vector>

#include "icmp/icmp_describe.h"

namespace {

// `length` bytes whose first byte is `first` and every other byte its own
// offset, so that the type and code read name the offset they came from.
std::vector<unsigned char> Datagram(unsigned char first, size_t length) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(i);
  if (length > 0) bytes[0] = first;
  return bytes;
}

struct ReadCase {
  const char* name;
  unsigned char first_byte;  // version and IHL
  size_t length;
  bool present;
  int type;  // with present, the offset it was read from (mod 256)
  int code;
};

// How a row shows in test names and failures.
void PrintTo(const ReadCase& row, std::ostream* out) {
  *out << row.length << " bytes, first byte 0x" << std::hex
       << static_cast<int>(row.first_byte);
}

class ReadIcmpTypeAndCodeTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadIcmpTypeAndCodeTest, ReadsRightBehindTheIpv4Header) {
  const ReadCase& row = GetParam();
  // Exactly `length` bytes on the heap: the sanitizer build catches any read
  // past them.
  std::vector<unsigned char> bytes = Datagram(row.first_byte, row.length);
  IcmpTypeAndCode result = ReadIcmpTypeAndCode(bytes.data(), bytes.size());
  EXPECT_EQ(result.present, row.present);
  if (row.present) {
    EXPECT_EQ(result.type, row.type);
    EXPECT_EQ(result.code, row.code);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadIcmpTypeAndCodeTest,
    ::testing::ValuesIn(std::vector<ReadCase>{
        {"PlainHeader", 0x45, 84, true, 20, 21},
        {"JustTypeAndCode", 0x45, 22, true, 20, 21},
        {"OptionsHeader", 0x46, 88, true, 24, 25},
        {"LongestHeader", 0x4f, 124, true, 60, 61},
        {"LongestHeaderJustTypeAndCode", 0x4f, 62, true, 60, 61},
        {"TruncatedToTheBuffer", 0x45, 1024, true, 20, 21},
        {"LongerThanAnyBuffer", 0x4f, 65535, true, 60, 61},
        // A raw IPv4 socket delivers nothing else, so the version is not
        // checked: the IHL alone places the ICMP header.
        {"VersionNotLookedAt", 0x06, 30, true, 24, 25},
        // Too short: fewer bytes than the header length plus 2.
        {"Empty", 0x45, 0, false, 0, 0},
        {"FirstByteOnly", 0x45, 1, false, 0, 0},
        {"HeaderOnly", 0x45, 20, false, 0, 0},
        {"TypeWithoutCode", 0x45, 21, false, 0, 0},
        // Long enough for a reading at offset 20, not behind these options.
        {"OptionsCutBeforeTheCode", 0x46, 25, false, 0, 0},
        {"IhlPointingPastTheData", 0x4f, 40, false, 0, 0},
        {"IhlJustPastTheData", 0x4f, 61, false, 0, 0},
        // IHL below 5 is no IPv4 header: no place for the ICMP header can be
        // trusted, and reading at 4 * IHL would report bytes of the IPv4 header
        // itself (its length or address fields) as a type and code. Linux drops
        // these before any raw socket sees them, so only forged bytes get here;
        // reporting no type and code is the one answer that is not made up.
        {"IhlZero", 0x40, 84, false, 0, 0},
        {"IhlOne", 0x41, 84, false, 0, 0},
        {"IhlFour", 0x44, 84, false, 0, 0},
        {"IhlFourLongDatagram", 0x44, 1024, false, 0, 0},
    }),
    [](const ::testing::TestParamInfo<ReadCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
