// What the soak, load and fault tests share: their counts, the figures they
// print, patterned payloads that show a lost or doubled byte, and a census of a
// server process. Header only, so that the test library's sources stay as
// they are.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace test {

// `full` scaled by SUITE_SOAK_SCALE (a factor, default 1) and never below
// `least`: CI on a small machine may shrink the counts, and tools/figures runs
// them in full.
inline int SoakCount(int full, int least = 1) {
  const char* text = getenv("SUITE_SOAK_SCALE");
  double scale = text != nullptr ? atof(text) : 1.0;
  if (!(scale > 0)) scale = 1.0;
  return std::max(least, static_cast<int>(full * scale));
}

// One line of the figures that the hardening document collects: printed on
// stdout, and appended to the file that SUITE_FIGURES names, if any.
inline void Figure(const std::string& text) {
  printf("[figure] %s\n", text.c_str());
  fflush(stdout);
  if (const char* path = getenv("SUITE_FIGURES")) {
    std::ofstream file(path, std::ios::app);
    file << text << "\n";
  }
}

// `length` bytes that differ from client to client and from offset to offset
// (every byte value occurs), so that a byte lost, doubled, moved or delivered
// to the wrong client shows in a comparison.
inline std::string Pattern(uint32_t client, size_t length) {
  std::string bytes(length, '\0');
  uint32_t state = client * 2654435761u + 0x9e3779b9u;
  for (size_t i = 0; i < length; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Start options with these arguments, stdout on the terminal or in a file.
inline StartOptions WithArgs(std::vector<std::string> args,
                             bool output_to_file = false) {
  StartOptions options;
  options.args = std::move(args);
  options.output_to_file = output_to_file;
  return options;
}

// What a process holds, read from /proc.
struct Census {
  int descriptors = -1;
  int children = 0;  // living children
  int zombies = 0;   // children ended and not yet collected
  long resident_kib = -1;
};

// Only the open descriptors of `pid`: cheap enough to sample while it works.
inline int CountDescriptors(pid_t pid) {
  int count = 0;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fd_dir.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

inline Census TakeCensus(pid_t pid) {
  Census census;
  census.descriptors = CountDescriptors(pid);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) census.resident_kib = atol(line.c_str() + 6);
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    // Plain read(): a process may end while it is read, and a stream would
    // throw on that.
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int stat_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (stat_fd == -1) continue;
    char stat_text[1024];
    ssize_t length = read(stat_fd, stat_text, sizeof stat_text - 1);
    close(stat_fd);
    if (length <= 0) continue;
    std::string text(stat_text, static_cast<size_t>(length));
    // pid (comm) state ppid ...: comm may hold blanks, so read after the ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) continue;
    char state = text[close + 2];
    if (atol(text.c_str() + close + 4) != pid) continue;
    if (state == 'Z')
      ++census.zombies;
    else
      ++census.children;
  }
  if (proc) closedir(proc);
  return census;
}

inline std::string Describe(const Census& census) {
  return std::to_string(census.descriptors) + " descriptors, " +
         std::to_string(census.children) + " children, " +
         std::to_string(census.zombies) + " zombies, " +
         std::to_string(census.resident_kib) + " KiB resident";
}

// Sends `payload` on a connected stream socket while reading what comes back,
// so that neither side's buffers fill; gives back what came back, at most
// payload.size() bytes, within `timeout`. `longest_wait` (if given) receives
// the longest time that bytes were outstanding with nothing coming back. The
// first `already_sent` bytes of the payload went out before the call.
inline std::string Exchange(int socket_fd, std::string_view payload,
                            Duration timeout, Duration* longest_wait = nullptr,
                            size_t already_sent = 0) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::string received;
  size_t sent = already_sent;
  auto last_progress = Clock::now();
  Duration longest{0};
  while (received.size() < payload.size()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    pollfd fd{socket_fd, POLLIN, 0};
    if (sent < payload.size()) fd.events |= POLLOUT;
    int left = static_cast<int>(
        std::chrono::duration_cast<Duration>(deadline - now).count());
    if (poll(&fd, 1, std::min(left, 100)) == -1 && errno != EINTR) break;
    if (fd.revents & POLLOUT) {
      ssize_t n = send(socket_fd, payload.data() + sent,
                       std::min<size_t>(payload.size() - sent, 65536),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[65536];
      ssize_t n = recv(socket_fd, chunk,
                       std::min(sizeof chunk, payload.size() - received.size()),
                       MSG_DONTWAIT);
      if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0) {
        received.append(chunk, static_cast<size_t>(n));
        last_progress = Clock::now();
      }
    }
    if (received.size() < sent)
      longest = std::max(longest, std::chrono::duration_cast<Duration>(
                                      Clock::now() - last_progress));
    else
      last_progress = Clock::now();
  }
  if (longest_wait != nullptr) *longest_wait = longest;
  return received;
}

// True once a socket of this network namespace is bound to UDP `port`
// (/proc/net/udp lists it), false when none is within `timeout`. For a
// server whose output is in a file, where its start-up lines wait in the
// buffer.
inline bool WaitForUdpPort(uint16_t port, Duration timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream table("/proc/net/udp");
    // "   0: 00000000:1BBC 00000000:0000 07 ...": slot, local address:port.
    for (std::string line; std::getline(table, line);) {
      unsigned local_port = 0;
      if (sscanf(line.c_str(), " %*d: %*x:%x", &local_port) == 1 &&
          local_port == port)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(10000);
  }
}

// True when the peer ends the connection (an orderly end or a reset) within
// `timeout` without sending a single byte.
inline bool EndsWithoutAByte(int socket_fd, Duration timeout = 10s) {
  pollfd fd{socket_fd, POLLIN, 0};
  if (poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return false;
  char byte;
  ssize_t n = recv(socket_fd, &byte, 1, 0);
  return n == 0 || (n == -1 && errno == ECONNRESET);
}

// The lines of `text` that begin with `prefix`.
inline std::vector<std::string> LinesStartingWith(std::string_view text,
                                                  std::string_view prefix) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.substr(0, prefix.size()) == prefix) lines.emplace_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace test
