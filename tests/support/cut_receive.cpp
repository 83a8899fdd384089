// Preloaded into the ICMP listener by its end-to-end test, to stand in for
// datagrams that Linux never hands to a raw ICMP socket (it drops ICMP
// messages of fewer than 8 bytes first) and for a receive that fails.
// CUT_RECEIVE="N L": the N-th recvfrom takes the real datagram but gives the
// caller only its first L bytes, writing nothing behind them, as if the
// datagram had been that short; with L "fail" that call fails with EIO after
// taking the datagram. Every other call passes straight through.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using RecvfromFunction = ssize_t (*)(int, void*, size_t, int, sockaddr*,
                                     socklen_t*);

long call_count = 0;
unsigned char whole[65536];

}  // namespace

extern "C" ssize_t recvfrom(int socket_fd, void* buffer, size_t length,
                            int flags, sockaddr* address,
                            socklen_t* address_length) {
  auto real_recvfrom =
      reinterpret_cast<RecvfromFunction>(dlsym(RTLD_NEXT, "recvfrom"));
  ++call_count;
  const char* setting = getenv("CUT_RECEIVE");
  long cut_call = 0;
  char cut_to[16];
  if (setting == nullptr ||
      sscanf(setting, "%ld %15s", &cut_call, cut_to) != 2 ||
      cut_call != call_count) {
    return real_recvfrom(socket_fd, buffer, length, flags, address,
                         address_length);
  }
  ssize_t received = real_recvfrom(socket_fd, whole, sizeof whole, flags,
                                   address, address_length);
  if (received == -1) return -1;
  if (strcmp(cut_to, "fail") == 0) {
    errno = EIO;
    return -1;
  }
  size_t kept = strtoul(cut_to, nullptr, 10);
  if (kept > static_cast<size_t>(received))
    kept = static_cast<size_t>(received);
  if (kept > length) kept = length;
  memcpy(buffer, whole, kept);
  return static_cast<ssize_t>(kept);
}
