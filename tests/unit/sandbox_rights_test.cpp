#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/sandbox.h"

namespace {

// Every filesystem right of each ABI, as the kernel numbers them: 13 in ABI
// 1, then refer (2), truncate (3) and ioctl on devices (5) one bit each.
constexpr uint64_t FS_ABI_1 = (1ULL << 13) - 1;
constexpr uint64_t FS_ABI_3 = (1ULL << 15) - 1;
constexpr uint64_t FS_ABI_5 = (1ULL << 16) - 1;
constexpr uint64_t TCP =
    LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
constexpr uint64_t UDP_BIND = LANDLOCK_ACCESS_NET_BIND_UDP;
constexpr uint64_t UDP_SEND = LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP;
constexpr uint64_t SCOPES =
    LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;

struct RightsCase {
  const char* label;
  LandlockRights known;
  UdpUse udp;
  LandlockRights handled;
};

void PrintTo(const RightsCase& row, std::ostream* out) { *out << row.label; }

class SandboxRightsTest : public ::testing::TestWithParam<RightsCase> {};

TEST_P(SandboxRightsTest, HandlesWhatTheKernelKnowsAndTheProgramGaveUp) {
  const RightsCase& row = GetParam();
  LandlockRights handled = SandboxRights(row.known, row.udp);
  EXPECT_EQ(handled.filesystem, row.handled.filesystem);
  EXPECT_EQ(handled.network, row.handled.network);
  EXPECT_EQ(handled.scopes, row.handled.scopes);
}

// A kernel that knows more than the sandbox names: one more filesystem
// right, which is handled like all of them, and a network right and a scope
// that are not.
constexpr LandlockRights LATER_KERNEL{(1ULL << 18) - 1, 0x1f, 0x7};

INSTANTIATE_TEST_SUITE_P(
    Kernels, SandboxRightsTest,
    ::testing::ValuesIn(std::vector<RightsCase>{
        {"NoLandlock", {0, 0, 0}, UdpUse::NONE, {0, 0, 0}},
        {"Abi1", {FS_ABI_1, 0, 0}, UdpUse::NONE, {FS_ABI_1, 0, 0}},
        {"Abi3UdpClient",
         {FS_ABI_3, 0, 0},
         UdpUse::SEND_TO_SERVER,
         {FS_ABI_3, 0, 0}},
        {"Abi4", {FS_ABI_3, TCP, 0}, UdpUse::NONE, {FS_ABI_3, TCP, 0}},
        {"Abi4UdpServer",
         {FS_ABI_3, TCP, 0},
         UdpUse::ANSWER_ANY_SENDER,
         {FS_ABI_3, TCP, 0}},
        {"Abi6",
         {FS_ABI_5, TCP, SCOPES},
         UdpUse::NONE,
         {FS_ABI_5, TCP, SCOPES}},
        {"UdpRightsTcpProgram",
         {FS_ABI_5, TCP | UDP_BIND | UDP_SEND, SCOPES},
         UdpUse::NONE,
         {FS_ABI_5, TCP | UDP_BIND | UDP_SEND, SCOPES}},
        {"UdpRightsUdpServerSendsAnywhere",
         {FS_ABI_5, TCP | UDP_BIND | UDP_SEND, SCOPES},
         UdpUse::ANSWER_ANY_SENDER,
         {FS_ABI_5, TCP | UDP_BIND, SCOPES}},
        {"UdpRightsUdpClientBindsAtItsFirstSend",
         {FS_ABI_5, TCP | UDP_BIND | UDP_SEND, SCOPES},
         UdpUse::SEND_TO_SERVER,
         {FS_ABI_5, TCP | UDP_SEND, SCOPES}},
        {"LaterKernel",
         LATER_KERNEL,
         UdpUse::NONE,
         {LATER_KERNEL.filesystem, TCP | UDP_BIND | UDP_SEND, SCOPES}},
    }),
    [](const auto& row) { return std::string(row.param.label); });

// What the running kernel is found to know holds at least what its ABI
// version documents, and what it knows is all it accepts.
TEST(KernelLandlockRights, HoldsWhatItsAbiVersionDocuments) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
  LandlockRights known = KernelLandlockRights();
  SCOPED_TRACE("Landlock ABI " + std::to_string(abi));
  if (abi < 1) {
    EXPECT_EQ(known.filesystem | known.network | known.scopes, 0u);
    return;
  }
  uint64_t filesystem = FS_ABI_1;
  if (abi >= 2) filesystem |= 1ULL << 13;
  if (abi >= 3) filesystem |= 1ULL << 14;
  if (abi >= 5) filesystem |= 1ULL << 15;
  EXPECT_EQ(known.filesystem & filesystem, filesystem);
  EXPECT_EQ(known.network & TCP, abi >= 4 ? TCP : 0);
  EXPECT_EQ(known.scopes & SCOPES, abi >= 6 ? SCOPES : 0);
  LandlockRights one_more{(known.filesystem << 1) | 1, 0, 0};
  EXPECT_EQ(
      syscall(SYS_landlock_create_ruleset, &one_more, sizeof one_more, 0U), -1);
}

}  // namespace
