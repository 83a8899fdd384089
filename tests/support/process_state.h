// What the kernel says a process of the test is doing, so that a test can act
// only once the process is blocked in its wait or stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...), or '?' when the
// process is gone.
inline char ProcessState(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat_file, line)) return '?';
  // The command name in parentheses may hold blanks; the state follows it.
  size_t name_end = line.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= line.size()) return '?';
  return line[name_end + 2];
}

// True once the process is in `state` ('S': asleep in a blocking call, 'T':
// stopped), false when it is not within `timeout`.
inline bool WaitForProcessState(pid_t pid, char state, Duration timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ProcessState(pid) == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace test
