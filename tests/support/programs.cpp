/*
 * Keeps one table of the suite's programs and derives from a row what a test needs: its arguments,
 * the text expected at start-up and one exchange that shows it serves. The functions that choose
 * several programs return copies in table order. ServeOnce() works on a program that is already
 * running, on the same port it was given where it uses one.
 */
#include "tests/support/programs.h"

#include <algorithm>
#include <stdexcept>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/process.h"

namespace test {

const char* SuiteProgram::path() const { return ProgramPath(name); }

const std::vector<SuiteProgram>& Programs() {
  using enum Serves;
  using enum FaultEnds;
  static const std::vector<SuiteProgram> programs = {
      {"Mossek", TCP_ECHO, &MOSSEK_BANNER, SERVER, 1, false},
      {"Quorvel", TCP_ECHO, &QUORVEL_BANNER, SERVER, 16, true},
      {"Brannix", TCP_ECHO, &BRANNIX_BANNER, CHILD, 0, true},
      {"Saldrin", UDP_ECHO, &SALDRIN_BANNER, SERVER, 0, true},
      // A failed wait or receive ends the listener itself.
      {"Vestrel", ICMP, &VESTREL_BANNER, SERVER, 0, true},
      {"Tamblin", TCP_CLIENT, nullptr, CLIENT, 0, false},
      {"Dorvix", UDP_CLIENT, nullptr, CLIENT, 0, false},
  };
  return programs;
}

std::vector<SuiteProgram> ProgramsServing(std::initializer_list<Serves> kinds) {
  std::vector<SuiteProgram> chosen;
  for (const SuiteProgram& program : Programs())
    if (std::find(kinds.begin(), kinds.end(), program.serves) != kinds.end())
      chosen.push_back(program);
  return chosen;
}

std::vector<SuiteProgram> ProgramsWaitingInSelect() {
  std::vector<SuiteProgram> chosen;
  for (const SuiteProgram& program : Programs())
    if (program.waits_in_select) chosen.push_back(program);
  return chosen;
}

// The reference points into the static table, so it stays valid after the call. An unknown name
// throws, as there is no row to return.
const SuiteProgram& ProgramNamed(std::string_view name) {
  for (const SuiteProgram& program : Programs())
    if (program.name == name) return program;
  throw std::invalid_argument("no program " + std::string(name));
}

const char* SocketKind(const SuiteProgram& program) {
  switch (program.serves) {
    case Serves::TCP_ECHO:
    case Serves::TCP_CLIENT:
      return "TCP";
    case Serves::UDP_ECHO:
    case Serves::UDP_CLIENT:
      return "UDP";
    case Serves::ICMP:
      break;
  }
  return "ICMP";
}

std::string Protocol(const SuiteProgram& program) {
  return program.serves == Serves::UDP_ECHO ? "udp" : "tcp";
}

std::vector<std::string> Arguments(const SuiteProgram& program, uint16_t port) {
  if (program.serves == Serves::ICMP) return {};
  if (program.IsClient()) return {"127.0.0.1", std::to_string(port)};
  return {std::to_string(port)};
}

std::string OpeningLines(const SuiteProgram& program, int socket) {
  // The clients' rows have no banner, so this test must come before the dereference below.
  if (program.banner == nullptr) return "";
  return *program.banner + SocketLine(SocketKind(program), socket);
}

std::string StartLines(const SuiteProgram& program, int socket, uint16_t port) {
  std::string lines = OpeningLines(program, socket);
  if (program.IsServer()) lines += PortLine(port);
  return lines;
}

// The ASSERT macros return from this function alone, which must therefore be void; a caller has to
// check for a fatal failure itself. The socket goes out through `client`, so the connection
// outlives the call; the ICMP case leaves `client` untouched.
void ServeOnce(const SuiteProgram& program, Program& running, ScopedFd* client,
               uint16_t port) {
  switch (program.serves) {
    case Serves::TCP_ECHO:
      *client = ConnectTcp(port);
      ASSERT_NE(client->get(), -1) << running.Output();
      ASSERT_TRUE(SendBytes(client->get(), "once\n"));
      // Five bytes are "once" and its newline, the whole of what was sent.
      EXPECT_EQ(ReceiveBytes(client->get(), 5), "once\n") << running.Output();
      return;
    case Serves::UDP_ECHO:
      // The port line comes before the bind: a datagram sent before the
      // wait could find the port closed and be lost.
      ASSERT_TRUE(running.WaitForOutput("Waiting for incoming data\n"))
          << running.Output();
      *client = BindUdp();
      ASSERT_TRUE(SendDatagram(client->get(), port, "once"));
      EXPECT_EQ(ReceiveDatagram(client->get()), "once") << running.Output();
      return;
    case Serves::ICMP:
      // Type 8 with code 0 is an ICMP echo request. The proof is the program's own output, not a
      // reply.
      ASSERT_EQ(SendIcmpToLoopback(IcmpMessage(8, 0, 64)), "");
      EXPECT_TRUE(running.WaitForOutput("  echo request\n"))
          << running.Output();
      return;
    case Serves::TCP_CLIENT:
    case Serves::UDP_CLIENT:
      break;
  }
  FAIL() << program.name << " serves nothing";
}

}  // namespace test
