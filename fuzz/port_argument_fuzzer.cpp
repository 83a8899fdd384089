// Any text as a port argument: ConvertPortArgument must give what a plain
// reading of its rules gives, and never overflow on the way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/socket_tools.h"

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

// The rules as the pages state them, by a different road from the code:
// skip white space, take one sign, take the decimal digits; compare the digits
// as text against the int range, so nothing is ever computed out of range.
int64_t Model(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  while (at < text.size() && text[at] == '0') ++at;  // leading zeros: no octal
  std::string digits;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9')
    digits.push_back(text[at++]);
  const int64_t limit = negative ? 2147483648LL : 2147483647LL;
  // Eleven significant digits are beyond any int; ten fit in an int64_t.
  int64_t magnitude = digits.size() > 10 ? limit : 0;
  if (digits.size() <= 10) {
    for (char digit : digits) magnitude = magnitude * 10 + (digit - '0');
    if (magnitude > limit) magnitude = limit;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command-line argument is a C string: it ends at the first NUL.
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(text.find('\0') == std::string::npos ? text.size()
                                                   : text.find('\0'));
  int converted = ConvertPortArgument(text.c_str());
  if (converted != Model(text)) abort();
  return 0;
}
