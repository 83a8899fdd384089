// What /proc says about a process under test: its state, whether it sits in
// its wait, its children, its descriptors and its memory. A test acts on
// these facts instead of guessing a time.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "tests/support/wait_until.h"

namespace test {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or '?' once
// the process is gone and reaped.
char ProcessState(pid_t pid);

// True once the process is stopped (after SIGSTOP).
bool WaitUntilStopped(pid_t pid, Duration timeout = 5s);
// True once the process is gone and reaped.
bool WaitUntilGone(pid_t pid, Duration timeout = 5s);
// True once the process sleeps inside select() (glibc may issue pselect6):
// the one way to know that a program sits in its wait, so that a signal sent
// now interrupts that wait and not the code before it.
bool WaitUntilInSelect(pid_t pid, Duration timeout = 5s);

// The descriptor numbers open in the process, ascending.
std::vector<int> OpenDescriptors(pid_t pid);
// The descriptor numbers of the process that are sockets, ascending.
std::vector<int> SocketDescriptors(pid_t pid);
// The children of the process, zombies among them, ascending.
std::vector<pid_t> ChildrenOf(pid_t pid);

// The value of the line `name` of /proc/<pid>/status ("CapEff", "Uid",
// "NoNewPrivs", ...), without the name, its colon and the blanks around the
// value; "" once the process is gone or when it has no such line.
std::string StatusField(pid_t pid, const std::string& name);
// A capability set of /proc/<pid>/status that holds nothing.
inline constexpr const char* EMPTY_CAPABILITY_SET = "0000000000000000";
// The Uid or Gid line of /proc/<pid>/status whose real, effective, saved
// and file system ids are all `id`.
std::string AllFourIds(unsigned id);

// What a process holds.
struct Census {
  int descriptors = 0;
  int children = 0;  // living children
  int zombies = 0;   // children ended and not yet collected
  long resident_kib = -1;
};

Census TakeCensus(pid_t pid);

// The resident memory that is the process's own, in KiB (Private_Clean and
// Private_Dirty of /proc/<pid>/smaps_rollup), or -1 once it is gone. Unlike
// its peak, mostly the C library's shared pages, it does not depend on which
// of those pages the program happened to touch.
long PrivateKib(pid_t pid);
std::string Describe(const Census& census);

}  // namespace test
