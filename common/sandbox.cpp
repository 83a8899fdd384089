#include "common/sandbox.h"

#include <initializer_list>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The rest of the kernel's stable Landlock ABI that the calls below use
// (include/uapi/linux/landlock.h), for the same reason as the rights in the
// header: the C library wraps none of the three calls either.
constexpr unsigned LANDLOCK_CREATE_RULESET_VERSION = 1U << 0;
constexpr int LANDLOCK_RULE_PATH_BENEATH = 1;
constexpr int LANDLOCK_RULE_NET_PORT = 2;  // ABI 4

struct LandlockPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));
static_assert(sizeof(LandlockPathBeneath) == 12);

struct LandlockNetPort {
  uint64_t allowed_access;
  uint64_t port;  // in host byte order
};
static_assert(sizeof(LandlockNetPort) == 16);

// LeakSanitizer reads /proc at exit to find the threads and the memory it
// checks; without it every run of the sanitizer build would end in "Can't
// open /proc/.../task". That build alone names the folder (CMakeLists.txt),
// and its sandbox leaves it readable.
#ifdef SUITE_SANITIZER_READS
constexpr const char* SANITIZER_FOLDER = SUITE_SANITIZER_READS;
#else
constexpr const char* SANITIZER_FOLDER = "";
#endif

static int CreateRuleset(const LandlockRights* rights, size_t size,
                         unsigned flags) {
  return static_cast<int>(
      syscall(SYS_landlock_create_ruleset, rights, size, flags));
}

static bool AddRule(int ruleset, int rule_type, const void* rule) {
  return syscall(SYS_landlock_add_rule, ruleset, rule_type, rule, 0U) == 0;
}

LandlockRights KernelLandlockRights() {
  LandlockRights known;
  // Below 1: no Landlock (ENOSYS), or turned off at boot (EOPNOTSUPP).
  if (CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) < 1)
    return known;
  // A ruleset handling a right the kernel does not know is refused (EINVAL,
  // or E2BIG for a kind newer than the kernel): so one right at a time, each
  // kind from its first right up to the first one refused. Fields of kinds
  // newer than the kernel are zero, which any kernel accepts.
  for (uint64_t LandlockRights::*kind :
       {&LandlockRights::filesystem, &LandlockRights::network,
        &LandlockRights::scopes}) {
    for (int bit = 0; bit < 64; ++bit) {
      LandlockRights probe;
      probe.*kind = 1ULL << bit;
      int ruleset = CreateRuleset(&probe, sizeof probe, 0);
      if (ruleset == -1) break;
      close(ruleset);
      known.*kind |= probe.*kind;
    }
  }
  return known;
}

LandlockRights SandboxRights(LandlockRights known, UdpUse udp) {
  uint64_t network =
      LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
  if (udp != UdpUse::SEND_TO_SERVER) network |= LANDLOCK_ACCESS_NET_BIND_UDP;
  if (udp != UdpUse::ANSWER_ANY_SENDER)
    network |= LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP;
  const uint64_t scopes =
      LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
  return {known.filesystem, known.network & network, known.scopes & scopes};
}

// The exceptions to "allowed nowhere": the UDP client's server port, and the
// sanitizer build's folder. False when the kernel refused one, since a
// sandbox without it would stop the program.
static bool AddExceptions(int ruleset, const LandlockRights& handled,
                          UdpUse udp, uint16_t server_port) {
  if (udp == UdpUse::SEND_TO_SERVER &&
      (handled.network & LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP) != 0) {
    LandlockNetPort server{LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP,
                           ntohs(server_port)};
    if (!AddRule(ruleset, LANDLOCK_RULE_NET_PORT, &server)) return false;
  }
  if (*SANITIZER_FOLDER != '\0') {
    int folder = open(SANITIZER_FOLDER, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1) return false;
    LandlockPathBeneath readable{
        handled.filesystem &
            (LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR),
        folder};
    bool added = AddRule(ruleset, LANDLOCK_RULE_PATH_BENEATH, &readable);
    close(folder);
    if (!added) return false;
  }
  return true;
}

void EnterSandbox(UdpUse udp, uint16_t server_port) {
  const LandlockRights handled = SandboxRights(KernelLandlockRights(), udp);
  // Every kernel with Landlock knows filesystem rights: none, no Landlock.
  if (handled.filesystem == 0) return;
  int ruleset = CreateRuleset(&handled, sizeof handled, 0);
  if (ruleset == -1) return;
  // Without CAP_SYS_ADMIN the kernel restricts only a process that gains no
  // privilege by an exec: a set-user-id program it ran could be misled by
  // the restrictions.
  if (AddExceptions(ruleset, handled, udp, server_port) &&
      prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
    syscall(SYS_landlock_restrict_self, ruleset, 0U);
  close(ruleset);
}
