// Looking at a program under test from outside, through /proc and the kernel's
// state of a test socket, so that a test waits for a fact instead of a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/process.h"
#include "tests/support/process_state.h"

namespace test {

// Polls `condition` every few milliseconds; true once it holds, false when it
// still does not after `timeout`.
template <typename Condition>
bool PollUntil(Condition condition, Duration timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

// True once the process is gone and reaped.
inline bool WaitUntilGone(pid_t pid, Duration timeout = 5s) {
  return WaitForProcessState(pid, '?', timeout);
}

// True once the process sleeps inside select() (glibc may issue pselect6), so
// that a signal sent now interrupts that wait and not the code before it.
inline bool WaitUntilInSelect(pid_t pid, Duration timeout = 5s) {
  auto in_select = [pid] {
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if (!(syscall_file >> number)) return false;  // "running", or gone
#ifdef SYS_select
    if (number == SYS_select) return ProcessState(pid) == 'S';
#endif
    return number == SYS_pselect6 && ProcessState(pid) == 'S';
  };
  return PollUntil(in_select, timeout);
}

// The descriptor numbers open in the process, ascending.
inline std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> descriptors;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", error))
    descriptors.push_back(std::stoi(entry.path().filename().string()));
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

// The children of the process, zombies among them, ascending.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream children_file(task.path() / "children");
    for (pid_t child; children_file >> child;) children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  return children;
}

// True once everything sent on the TCP `socket`, a FIN after shutdown()
// included, has been acknowledged: it then waits in the peer's receive queue,
// even while the peer process is stopped.
inline bool WaitUntilDelivered(int socket, Duration timeout = 5s) {
  return PollUntil(
      [socket] {
        int unacknowledged = -1;
        return ioctl(socket, SIOCOUTQ, &unacknowledged) == 0 &&
               unacknowledged == 0;
      },
      timeout);
}

}  // namespace test
