// The lines that the programs print the same way every time, as their pages
// give them: banners, the clients' prompt and endings, the start-up and
// connection lines. A test builds what it expects from these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace test {

// The banner of a server or of Vestrel: its title, the credit line, an empty
// line. SUITE_VERSION comes from the common library, as in the programs.
inline std::string Banner(std::string_view title) {
  return std::string(title) + "\nEcho suite " SUITE_VERSION
                              ", IPv4 socket service tools\n\n";
}
inline const std::string MOSSEK_BANNER =
    Banner("Echo server (single client version)");
inline const std::string QUORVEL_BANNER =
    Banner("Echo server (multi-client single-process version)");
inline const std::string BRANNIX_BANNER =
    Banner("Echo server (multi-client fork version)");
inline const std::string SALDRIN_BANNER = Banner("Echo server (UDP)");
inline const std::string VESTREL_BANNER = Banner("Vestrel utility");

// "TCP socket assigned is 3\n" and the like; `kind` is "TCP", "UDP" or
// "ICMP".
inline std::string SocketLine(std::string_view kind, int socket) {
  return std::string(kind) + " socket assigned is " + std::to_string(socket) +
         "\n";
}

// The port lines of the common start-up step.
inline std::string PortLine(int port) {
  return "Using port number " + std::to_string(port) + "\n";
}
inline std::string DefaultPortLine(int port) {
  return "Using default port number " + std::to_string(port) + "\n";
}
inline const std::string REJECTED_PORT =
    "Incorrect command line. Port number expected\n";
inline std::string NotListed(std::string_view protocol) {
  return "The echo/" + std::string(protocol) +
         " protocol is not listed in the etc/services file\n";
}

// A TCP server's line for an accepted client (Brannix prefixes it).
inline std::string AcceptedLine(int socket, uint16_t client_port) {
  return "Received a TCP connection on socket " + std::to_string(socket) +
         " from 127.0.0.1 port " + std::to_string(client_port) + "\n";
}

// Brannix begins each line of its own with "[pid] ". The pid of that
// prefix and the text behind it; pid 0 and the whole line for a line
// without one.
struct PrefixedLine {
  pid_t pid;
  std::string_view text;
};
inline PrefixedLine SplitPrefix(std::string_view line) {
  size_t close = line.find("] ");
  if (!line.starts_with('[') || close == std::string_view::npos || close == 1 ||
      line.find_first_not_of("0123456789", 1) != close)
    return {0, line};
  return {static_cast<pid_t>(std::stol(std::string(line.substr(1, close - 1)))),
          line.substr(close + 2)};
}

// The clients' prompt, printed once before the first line is read, and
// their two endings.
inline const std::string PROMPT =
    "Enter text line, it will be transmitted to server.\n"
    " Enter empty line to exit.\n\n";
inline const std::string EMPTY_LINE_END = "Empty string entered, exiting.\n";
inline const std::string END_OF_INPUT = "gets() returned NULL\n";

}  // namespace test
