// Runs code that prints or ends the process in a forked child, with stdout and
// stderr on pipes, and gives back what it printed and how it ended.
#pragma once

#include <functional>
#include <string>

namespace test {

struct Captured {
  int exit_code;  // the status the child ended with; 0 when the code returned
  std::string out;
  std::string err;
};

Captured RunCaptured(const std::function<void()>& code);

}  // namespace test
