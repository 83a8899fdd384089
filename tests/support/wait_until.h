// Waiting for a condition with a deadline: the one polling loop of the tests,
// so that a test waits for a fact and never for a bare length of time.
#pragma once

#include <chrono>
#include <thread>

namespace test {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// Tries `condition` every few milliseconds; true once it holds, false when it
// still does not after `timeout`.
template <typename Condition>
bool PollUntil(Condition condition, Duration timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace test
