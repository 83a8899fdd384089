// The seven programs of the suite as the tests know them, written once: what
// each serves, what it prints as it starts and what a fault in one of its
// clients ends. A table of cases selects its rows from here.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/network.h"
#include "tests/support/process.h"

namespace test {

// What a program serves, or what kind of client it is.
enum class Serves { TCP_ECHO, UDP_ECHO, ICMP, TCP_CLIENT, UDP_CLIENT };

// What a failure on the exchange with one client ends: the whole server (and
// with it every client it holds), only the child that serves that client, or,
// for a client program, the client itself.
enum class FaultEnds { SERVER, CHILD, CLIENT };

struct SuiteProgram {
  const char* name;
  Serves serves;
  const std::string* banner;  // the servers' and Vestrel's; none for a client
  FaultEnds fault_ends;
  // A TCP server's clients served at the same time: 0 when it sets no limit
  // of its own; 0 for the other programs.
  int clients_at_once;
  bool waits_in_select;  // waits with select(), on a read set

  const char* path() const;
  bool IsServer() const {
    return serves == Serves::TCP_ECHO || serves == Serves::UDP_ECHO;
  }
  bool IsClient() const {
    return serves == Serves::TCP_CLIENT || serves == Serves::UDP_CLIENT;
  }
};

// All seven, servers first.
const std::vector<SuiteProgram>& Programs();
// Those that serve one of `kinds`, in the order of Programs().
std::vector<SuiteProgram> ProgramsServing(std::initializer_list<Serves> kinds);
// The programs that wait with select().
std::vector<SuiteProgram> ProgramsWaitingInSelect();
// The one named `name`; throws std::invalid_argument for any other name.
const SuiteProgram& ProgramNamed(std::string_view name);

// "TCP", "UDP" or "ICMP": the socket a program opens, as its lines name it.
const char* SocketKind(const SuiteProgram& program);
// "tcp" or "udp": the protocol of a server's services entry and its bind
// report.
std::string Protocol(const SuiteProgram& program);

// The command line of a program started on `port`: a server's port, no
// argument for Vestrel, a client's host and port.
std::vector<std::string> Arguments(const SuiteProgram& program,
                                   uint16_t port = PORT);
// What a server or Vestrel prints up to its open socket `socket`: its banner
// and socket line. Nothing for a client, which prints no banner.
std::string OpeningLines(const SuiteProgram& program, int socket = 3);
// What a server or Vestrel prints as it starts, started with Arguments():
// the opening lines and, for a server, the port line. Nothing for a client,
// whose start-up lines follow its server's port.
std::string StartLines(const SuiteProgram& program, int socket = 3,
                       uint16_t port = PORT);

// One exchange with a server or Vestrel, `running`, that has finished its
// start-up on `port`: a line echoed over TCP, a datagram echoed, or for
// Vestrel the report of an ICMP echo request. The TCP connection is left open
// in `*client`, so that what serves it (Brannix's child) is still there to
// look at. A client program serves nothing: the test fails.
void ServeOnce(const SuiteProgram& program, Program& running, ScopedFd* client,
               uint16_t port = PORT);

// GoogleTest shows a row by its program's name.
inline void PrintTo(const SuiteProgram& program, std::ostream* out) {
  *out << program.name;
}
// A row's part of a test's name: its program's name.
inline std::string ProgramName(
    const ::testing::TestParamInfo<SuiteProgram>& row) {
  return row.param.name;
}

}  // namespace test
