// Routes in the test's private network namespace, which starts with nothing
// but the loopback interface's own.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace test {

// Routes the single address `destination` through lo, as a host with a real
// network has a route for it. Returns "" or why it could not.
inline std::string AddHostRouteOnLoopback(const char* destination) {
  rtentry route{};
  auto* address = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, destination, &address->sin_addr);
  auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
  mask->sin_family = AF_INET;
  mask->sin_addr.s_addr = INADDR_BROADCAST;
  route.rt_flags = RTF_UP | RTF_HOST;
  char device[] = "lo";
  route.rt_dev = device;
  int control = socket(AF_INET, SOCK_DGRAM, 0);
  int result = ioctl(control, SIOCADDRT, &route);
  int error = errno;
  close(control);
  return result == -1 ? std::string("SIOCADDRT: ") + strerror(error) : "";
}

}  // namespace test
