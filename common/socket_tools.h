// Start-up steps shared by the servers and clients: choosing the service port
// and opening a server socket; and the one way the servers send.
#pragma once

// The banner and the read-set check come with the steps: every server's main
// uses them together.
#include "common/banner.h"
#include "common/read_set.h"
#include "common/suite_constants.h"

#include <cstddef>
#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

inline constexpr int LISTEN_BACKLOG = 128;
// The largest port taken from the command line. 65534, not 65535, on
// purpose: the servers and clients have always refused 65535 and fall back to
// the services database for it, the pages say so, and scripts may rely on it.
// A test pins it (ChoosePort's table): do not "fix" it to 65535.
inline constexpr int MAX_PORT_NUMBER = 65534;

// Flags for every stream send in the suite. A send to a peer that has gone must
// fail with EPIPE and be reported like any failed send, not kill the process
// silently with SIGPIPE; the flag does that without touching signal handling.
inline constexpr int SEND_FLAGS = MSG_NOSIGNAL;

enum class SocketKind { TCP, UDP };

// The port argument as atoi would read it: leading white space, an optional
// sign, decimal digits up to the first other character; no digits give 0.
// Values beyond the int range saturate at its limits instead of wrapping.
int ConvertPortArgument(const char* text);

// The port argument when it converts to 1..MAX_PORT_NUMBER; else 0, after
// saying that it is wrong when it was given. Null: not given.
int UsablePortArgument(const char* port_argument);

// "Using port number PORT": the port a server or client took from its
// argument, or from the socket handed over to it.
void PrintPortLine(int port);

// The service port, in network byte order, for `protocol_name` ("tcp" or
// "udp"): the argument when it converts to 1..MAX_PORT_NUMBER, else the
// services database's "echo" entry. Prints which port it took. When there is
// no valid argument and no entry, prints why and ends the process with 1.
// `port_argument` may be null (not given).
uint16_t ChoosePort(const char* port_argument, const char* protocol_name);

// A socket of `kind` bound to every local address on the chosen port, and for
// TCP listening; or the one a service manager handed over (TakeHandedSocket).
// Announces the descriptor before choosing the port. Any failure is reported
// and ends the process with status 1.
int OpenServerSocket(SocketKind kind, const char* port_argument);

// "TCP socket assigned is 3" and the like: a server's socket, its own or
// the one handed over.
void PrintSocketLine(SocketKind kind, int server_socket);

// The socket handed over by a service manager (socket activation: LISTEN_PID
// this process, LISTEN_FDS 1, the socket on descriptor 3), announced as
// OpenServerSocket announces its own, with the port it is bound to; -1 when
// none is handed to this process. Removes LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES from the environment once they name this process. A socket
// of another kind than `kind` (an IPv4 listening TCP socket, or an IPv4 UDP
// socket), more than one, or a valid `port_argument` naming another port
// than the socket's, is said in one line and ends the process with status 1.
int TakeHandedSocket(SocketKind kind, const char* port_argument);

// For a server that waits with select(): a socket numbered FD_SETSIZE or
// above cannot be waited for, since FD_SET would write past the end of the
// read set (select() itself would not fail). Such a socket ends the process
// with status 1 before the first wait, reported as "select(): Too many open
// files": the wait is the call that cannot be made, and EMFILE says why, as
// the process holds more descriptors than a read set can name.
void RequireRoomInReadSet(int server_socket);

// Accepts one connection on `listen_socket` and fills in the peer's address.
// A failed accept is reported with "accept()" and ends the process with 1.
int AcceptConnection(int listen_socket, sockaddr_in* peer_address);

// Sends the whole block. A blocking send can stop part-way when a signal
// arrives; the rest is sent, so no echoed byte is lost. Returns 0, or -1 with
// errno from the send that failed.
int SendAll(int socket, const char* data, size_t length);

// argv[index], or null when the command line does not reach it.
inline const char* ArgumentOrNone(int argc, char** argv, int index) {
  return index < argc ? argv[index] : nullptr;
}
