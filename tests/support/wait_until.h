// Waiting for a condition with a deadline: the one polling loop of the tests,
// so that a test waits for a fact and never for a bare length of time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace test {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

// True when SUITE_PROGRAM_PREFIX names a command to run each program under
// (tests/support/program_prefix.h, which reads it).
bool ProgramsRunUnderAPrefix();

// How many times longer than usual a deadline of the tests lasts: the whole
// number in SUITE_TIMEOUT_SCALE, else 1, or 10 while the programs run under a
// prefix such as valgrind (tests/support/process.h), which starts and runs
// them many times slower. Deadlines scale; a time a test measures does not.
inline int TimeoutScale() {
  static const int scale = [] {
    const char* given = getenv("SUITE_TIMEOUT_SCALE");
    if (given != nullptr && atoi(given) > 0) return atoi(given);
    return ProgramsRunUnderAPrefix() ? 10 : 1;
  }();
  return scale;
}

inline Duration Scaled(Duration timeout) { return timeout * TimeoutScale(); }

// Tries `condition` every few milliseconds; true once it holds, false when it
// still does not after `timeout` (scaled).
template <typename Condition>
bool PollUntil(Condition condition, Duration timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace test
