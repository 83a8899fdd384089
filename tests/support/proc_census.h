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

// True once the process is stopped (after SIGSTOP), under a tracer too.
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

// The memory that the process has written and holds alone, in KiB
// (Private_Dirty of /proc/<pid>/smaps_rollup: its heap, stack and the pages
// of its libraries' data that it changed), or -1 once it is gone.
// Private_Clean is left out: a page of a library's code counts there while
// no other process maps it, so it swings with whatever else runs on the host
// (12 to 76 KiB for the same server between two runs), and ending the
// process frees none of it.
long PrivateDirtyKib(pid_t pid);
std::string Describe(const Census& census);

}  // namespace test
