// The counts that the soak, load and fault tests scale, and the figures they
// print for the hardening document (tools/figures collects them).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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

// A wait as a figure prints it: in microseconds, since on loopback most
// waits are well below a millisecond.
inline std::string Microseconds(std::chrono::microseconds wait) {
  return std::to_string(wait.count()) + " us";
}

}  // namespace test
