// What the TCP and UDP echo clients share: finding the server from the command
// line, the prompt, reading the lines to send, and checking that what they
// printed reached the standard output.
#pragma once

#include "common/socket_tools.h"
#include "common/system_call_filter.h"

#include <cstdio>
#include <span>

#include <netinet/in.h>

// Sets the family and IPv4 address of `server_address` from `host_text`: a
// numbers-and-dots address as inet_addr takes it, else a host name. When the
// name has no entry, prints "Unknown host" and ends the process with 1.
void ResolveServerAddress(const char* host_text, sockaddr_in* server_address);

// The client's start-up: with no host argument prints `usage_line` and ends
// with 1; otherwise resolves the host (argv[1]), then chooses the port from
// argv[2] for `protocol_name`, and returns the complete server address.
sockaddr_in LocateServer(int argc, char** argv, const char* usage_line,
                         const char* protocol_name);

// A client's socket and the server it talks to.
struct ClientStart {
  int socket;
  sockaddr_in server_address;
};

// A client's whole start-up (common/start_up.h gives the order): finds the
// server as LocateServer does, opens a socket of `kind` (a failed one is
// reported as "socket()"), connects it for TCP (a failed connect prints its
// errno and is reported as "connect()"), enters the sandboxes, where the UDP
// client may send to the server's port alone and the filter allows
// `allowed` beyond the calls of every program, and prints the prompt. Each
// failure ends the process with 1.
ClientStart StartClient(int argc, char** argv, const char* usage_line,
                        SocketKind kind, std::span<const AllowedCall> allowed);

// Prints the prompt, once, before the first line is read.
void PrintPrompt();

// Takes the result of a printf on stdout, right after it: a negative one
// means a write of stdout failed, and the first such failure's errno is kept.
void NotePrinted(int printed);

// Writes out what stdout still buffers and returns the errno of the first
// write of stdout that failed, or 0 when every one succeeded.
int OutputError();

// One piece of input read by ReadLinePiece.
struct LinePiece {
  int length;      // bytes stored before the terminator, NULs included; -1 at
                   // the end of the input (or a failed read) before any byte
  bool ends_line;  // a line feed followed the piece and was consumed
};

// Reads the next line from `input` into `buffer` without its line feed,
// NUL-terminated, at most `capacity` - 1 bytes. A longer line comes back in
// pieces of that size, one per call; the line feed right after a full piece
// is taken with it, so a line's end never reads as an extra empty line.
// `capacity` must be 2 at least, room for one byte and the terminator: below
// that a piece would be written past the buffer, so the process aborts.
LinePiece ReadLinePiece(FILE* input, char* buffer, int capacity);

// What NextLineToSend returns when the input has ended (or could not be read)
// before any byte of a line.
inline constexpr int END_OF_INPUT = -1;

// The input of a client and where its reading stands between lines. Each
// client owns one, so that nothing of one reader's state is another's.
struct LineReader {
  FILE* input;
  // The text given last was a full piece of a line whose rest comes next.
  bool line_continues = false;
};

// Reads the next text to send from the reader's input into `buffer`
// (ECHO_BUFFER_SIZE bytes at least) and returns its length as a C string: 0
// for an empty line, or END_OF_INPUT. A longer line comes in pieces, one per
// call, all of them parts of the one line. A line's text ends at its first
// NUL, and the rest of that line, up to its line feed, is skipped; only a line
// that begins with a NUL (or is a bare line feed) is empty. Never ends the
// process: the client decides what each of these means.
int NextLineToSend(LineReader* reader, char* buffer);
