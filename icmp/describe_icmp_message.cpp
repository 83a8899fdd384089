#include "icmp/icmp_describe.h"

#include <array>
#include <cstdio>
#include <span>

#include <netinet/ip_icmp.h>

// Indexed by ICMP type: RFC 792, with router advertisement and solicitation
// (9, 10) from RFC 1256 and address mask request and reply (17, 18) from
// RFC 950. The texts of 3 and 5 end in a blank: their code's text follows on
// the same line.
constexpr std::array<const char*, 19> ICMP_TYPE_TEXT = {
    "  echo reply\n",            // 0
    nullptr,                     // 1
    nullptr,                     // 2
    "  unreachable ",            // 3
    "  source quench\n",         // 4
    "  redirect ",               // 5
    nullptr,                     // 6
    nullptr,                     // 7
    "  echo request\n",          // 8
    "  router advertisement\n",  // 9
    "  router solicitation\n",   // 10
    "  time exceeded\n",         // 11
    "  ip header bad\n",         // 12
    "  timestamp request\n",     // 13
    "  timestamp reply\n",       // 14
    "  information request\n",   // 15
    "  information reply\n",     // 16
    "  address mask request\n",  // 17
    "  address mask reply\n",    // 18
};

// Codes of type 3, destination unreachable: 0 to 5 from RFC 792, 6 to 12 from
// RFC 1122 (3.2.2.1).
constexpr std::array<const char*, 13> UNREACHABLE_CODE_TEXT = {
    "(network unreachable)",                   // 0
    "(host unreachable)",                      // 1
    "(bad protocol)",                          // 2
    "(port unreachable)",                      // 3
    "(fragmentation need but DF bit is set)",  // 4
    "(source routing failed)",                 // 5
    "(unknown net)",                           // 6
    "(unknown hos)",                           // 7
    "(source host isolated)",                  // 8
    "(prohibited access to network)",          // 9
    "(prohibited access to host)",             // 10
    "(bad tos for ne)",                        // 11
    "(bad tos for host)",                      // 12
};

// Codes of type 5, redirect: RFC 792.
constexpr std::array<const char*, 4> REDIRECT_CODE_TEXT = {
    "(network)",       // 0
    "(host)",          // 1
    "(tos and net)",   // 2
    "(tos and host)",  // 3
};

// The types whose text the code's text completes, with their code tables.
struct CodeTable {
  uint8_t type;
  std::span<const char* const> texts;
};
constexpr std::array<CodeTable, 2> CODE_TABLES = {{
    {ICMP_DEST_UNREACH, UNREACHABLE_CODE_TEXT},
    {ICMP_REDIRECT, REDIRECT_CODE_TEXT},
}};

static const char* TextAt(std::span<const char* const> table, unsigned index) {
  return index < table.size() ? table[index] : nullptr;
}

// The code texts that complete `type`'s text, or null for a fixed text.
static const CodeTable* CodeTableOf(uint8_t type) {
  for (const CodeTable& table : CODE_TABLES) {
    if (table.type == type) return &table;
  }
  return nullptr;
}

void DescribeIcmpMessage(uint8_t type, uint8_t code) {
  const char* type_text = TextAt(ICMP_TYPE_TEXT, type);
  if (type_text == nullptr) return;
  fputs(type_text, stdout);
  const CodeTable* codes = CodeTableOf(type);
  if (codes == nullptr) return;  // a fixed text, which ends its own line
  // A code past its table still closes the line, which then ends in a blank.
  const char* code_text = TextAt(codes->texts, code);
  if (code_text != nullptr) fputs(code_text, stdout);
  fputs("\n", stdout);
}
