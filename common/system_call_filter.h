// The step after the Landlock sandbox, the last of every program's start-up:
// a seccomp filter that lets through only the system calls the program makes
// from then on.
#pragma once

#include <cstdint>
#include <span>

// libseccomp (Debian's libseccomp-dev, linked in from its static archive)
// names the calls, for every architecture it knows: SCMP_SYS(read), and
// writes the kernel's program for them. Without it the programs do not
// build, so no build leaves the layer out unnoticed.
#include <seccomp.h>

// One argument of a call that must equal `value`; an `index` of -1 asks
// nothing.
struct ArgumentIs {
  int index = -1;
  uint64_t value = 0;
};

// A call the program may still make: `number` as SCMP_SYS gives it, with up
// to two arguments that must be as given. Several rows for one call allow
// it when any of them matches.
struct AllowedCall {
  int number;
  ArgumentIs first{};
  ArgumentIs second{};
};

// Restricts the process, and every child it forks, to the calls in
// `allowed` and those every program makes once it runs (writing its
// standard output and error, returning from a signal handler, resuming an
// interrupted wait, ending); in the sanitizer build also to those its
// runtime makes. Any other call fails with EPERM. Best effort, as Landlock:
// without the kernel's seccomp() call (a kernel without seccomp filters, or
// valgrind, which answers it with ENOSYS) the process goes on as it was.
// The filter is made in a child process (AnswerFromChild), so that
// libseccomp's work leaves no memory written behind; where none can be
// made, here. Prints nothing and never ends the process.
void EnterSystemCallFilter(std::span<const AllowedCall> allowed);
