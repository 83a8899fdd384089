// SUITE_PROGRAM_PREFIX, the command that runs each program under test
// (valgrind's memcheck, strace for tools/trace-syscalls): read in this one
// place.
#pragma once

#include <string>
#include <vector>

namespace test {

// The prefix in words, its command found on PATH here (the child of a fork
// should do no more than exec); empty when none is set. Read once.
const std::vector<std::string>& ProgramPrefix();

// True when a prefix is set.
bool ProgramsRunUnderAPrefix();

// The file name of the prefix's command ("valgrind", "strace"), or "" when
// none is set: a test may skip under it for a reason it states
// (SKIP_UNDER_PREFIX, tests/support/isolation.h).
std::string ProgramPrefixCommand();

// True when the prefix is valgrind, whose logs the harness judges.
bool ProgramsRunUnderValgrind();

}  // namespace test
