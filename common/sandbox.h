// The last start-up step of every program: a Landlock sandbox that takes away
// the files, ports and signals a program no longer needs once its sockets are
// open.
#pragma once

#include <cstdint>

// What a program still does with UDP once its start-up is done, beyond the
// sockets it holds.
enum class UdpUse {
  NONE,               // the TCP servers, the TCP client, the ICMP listener
  ANSWER_ANY_SENDER,  // the UDP server: each reply goes where its request came
                      // from, on the socket it has bound
  SEND_TO_SERVER,     // the UDP client: every datagram goes to its server's
                      // port, from a port the kernel binds at the first send
};

// A set of Landlock rights, a field for each kind, as the kernel's
// landlock_ruleset_attr lays them out (handled_access_fs, handled_access_net,
// scoped). The kernel numbers the rights of each kind from bit 0 up.
struct LandlockRights {
  uint64_t filesystem = 0;
  uint64_t network = 0;
  uint64_t scopes = 0;
};
static_assert(sizeof(LandlockRights) == 24);

// The rights of the kernel's stable Landlock ABI that the sandbox names
// (include/uapi/linux/landlock.h of Linux; the C library's headers on Debian 12
// know only those of ABI 2, so they are defined here).
inline constexpr uint64_t LANDLOCK_ACCESS_FS_READ_FILE = 1ULL << 2;     // ABI 1
inline constexpr uint64_t LANDLOCK_ACCESS_FS_READ_DIR = 1ULL << 3;      // ABI 1
inline constexpr uint64_t LANDLOCK_ACCESS_NET_BIND_TCP = 1ULL << 0;     // ABI 4
inline constexpr uint64_t LANDLOCK_ACCESS_NET_CONNECT_TCP = 1ULL << 1;  // ABI 4
// Later kernels add the UDP rights after the TCP ones. Binding a UDP socket,
// explicitly or by the kernel when an unbound socket first connects or sends:
inline constexpr uint64_t LANDLOCK_ACCESS_NET_BIND_UDP = 1ULL << 2;
// Connecting a UDP socket, or sending to an address given with the datagram;
// a socket connected before the sandbox still sends to its peer:
inline constexpr uint64_t LANDLOCK_ACCESS_NET_CONNECT_SEND_UDP = 1ULL << 3;
// The scopes, ABI 6:
inline constexpr uint64_t LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;
inline constexpr uint64_t LANDLOCK_SCOPE_SIGNAL = 1ULL << 1;

// The rights a sandbox handles for a program with `udp` on a kernel that knows
// `known`: every filesystem right, TCP bind and connect, the UDP rights `udp`
// does not need (UDP bind stays unhandled for SEND_TO_SERVER, since the
// kernel's bind at the first send counts as one; sending stays unhandled for
// ANSWER_ANY_SENDER), and both scopes; each only where the kernel knows it.
// A handled right is allowed nowhere, but for the one rule that EnterSandbox
// adds to SEND_TO_SERVER (and for /proc in the sanitizer build).
LandlockRights SandboxRights(LandlockRights known, UdpUse udp);

// Called once start-up is done: the program's sockets are open, connected or
// bound, and it holds no privilege it does not need (the servers and the ICMP
// listener call it right after GiveUpPrivileges). Restricts the process, and
// every child it forks, with a Landlock ruleset of SandboxRights for the
// rights the running kernel knows: from then on it opens, creates, removes,
// executes and truncates nothing (descriptors already open keep working),
// binds and connects no TCP socket, sends UDP only as `udp` says
// (`server_port`, in network byte order, is the one port SEND_TO_SERVER may
// send to), and signals and reaches the abstract UNIX sockets of no process
// outside its own sandbox. Best effort, as a kernel offers it: without
// Landlock, with Landlock turned off at boot, or refusing any step, the
// program goes on as it was. Before it restricts the process it sets
// no-new-privileges, which the kernel asks of an unprivileged process first.
// Prints nothing and never ends the process.
void EnterSandbox(UdpUse udp, uint16_t server_port = 0);

// The rights the running kernel knows, each kind from bit 0 up to the first
// that a ruleset may not handle; none where it has no Landlock or has it off.
LandlockRights KernelLandlockRights();
