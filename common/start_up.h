// Start-up, one call per kind of program. Its steps come in a fixed order,
// which is a security property: standard descriptors occupied, banner,
// socket, privilege drop, Landlock sandbox, system-call filter. Each kind's
// call takes them all, so that no program leaves one out or swaps two; the
// client's and the listener's live beside their code (clients/resolve/,
// icmp/).
#pragma once

#include "common/sandbox.h"
#include "common/socket_tools.h"
#include "common/system_call_filter.h"

#include <cstdint>
#include <span>

// What sets one server's start-up apart from another's.
struct ServerStart {
  const char* title;  // the banner's first line
  SocketKind kind;
  // The server waits with select(): its socket must fit in a read set.
  bool waits_with_select;
  // A process per client: output a whole line per write, since the processes
  // share it, and ended children reaped by the kernel.
  bool forks_per_client;
  // The calls its loop makes, beyond those of every program.
  std::span<const AllowedCall> allowed;
};

// A server's whole start-up, its port taken from `port_argument` (may be
// null). Returns its socket: bound and, for TCP, listening; for UDP,
// telling each datagram's local address (IP_PKTINFO). Any failed step is
// reported and ends the process with 1, as OpenServerSocket,
// RequireRoomInReadSet and GiveUpPrivileges say; a failed IP_PKTINFO as
// "setsockopt()".
int StartServer(const ServerStart& server, const char* port_argument);

// The last two steps of every kind: the Landlock sandbox for `udp` (and
// `server_port`, as EnterSandbox takes it), then the filter that allows
// `allowed` beyond the calls of every program. Both best effort; prints
// nothing and never ends the process.
void EnterSandboxes(UdpUse udp, uint16_t server_port,
                    std::span<const AllowedCall> allowed);
