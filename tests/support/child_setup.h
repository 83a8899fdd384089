// Steps for StartOptions::in_child: they shape the descriptors a program under
// test starts with, between fork and exec.
#pragma once

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace test {

// Fills every descriptor from 3 up to `first_free` - 1 with /dev/null, so that
// the next descriptor the program opens is `first_free`. Raises the soft
// descriptor limit to make room; the hard one must allow it.
inline void OccupyDescriptorsBelow(int first_free) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  rlim_t wanted = static_cast<rlim_t>(first_free) + 64;
  if (limit.rlim_cur < wanted)
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 3; fd < first_free; ++fd)
    if (fd != null_fd) dup2(null_fd, fd);
  if (null_fd >= first_free) close(null_fd);
}

// Puts the program's stdout on `path`, such as /dev/full, whose every write
// fails with ENOSPC.
inline void StdoutOn(const char* path) {
  int fd = open(path, O_WRONLY);
  dup2(fd, 1);
  if (fd != 1) close(fd);
}

}  // namespace test
