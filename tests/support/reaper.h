// Ends what a test left running. A child subreaper stays the ancestor of
// every process it starts and of every process those start, however their
// parents end: nothing a test started can slip away to init, so after the
// test whatever is still alive is found, named, killed and reaped.
#pragma once

#include <string>
#include <vector>

#include "tests/support/wait_until.h"

namespace test {

// Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER); "" or why
// not.
std::string BecomeSubreaper();

// Reaps the descendants of this process that have ended; those still alive
// after `grace` (scaled) are killed and reaped. Returns one line for each
// that had to be killed: "pid 1234 (Brannix): /path/Brannix 7".
std::vector<std::string> EndLeftovers(Duration grace = 2s);

}  // namespace test
