#include "common/system_call_filter.h"

#include "common/answer_from_child.h"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The calls every program makes after start-up, whatever its job.
static constexpr AllowedCall EVERY_PROGRAM[] = {
    // Its own output and failure reports: descriptors 1 and 2 alone, so that
    // no write reaches a socket (a raw one would send it). perror() writes
    // on descriptor 2 itself once the filter refuses it the dup() of it
    // that it would otherwise make, and says the same.
    {SCMP_SYS(write), {0, STDOUT_FILENO}},
    {SCMP_SYS(write), {0, STDERR_FILENO}},
    {SCMP_SYS(exit_group)},
    // The kernel's return from a signal handler, and the resumption of a
    // wait with a time-out that a stop and continue interrupted.
    {SCMP_SYS(rt_sigreturn)},
    {SCMP_SYS(restart_syscall)},
};

#ifdef SUITE_SANITIZER_READS
// The sanitizer build's runtime after start-up: reports, read from /proc,
// and LeakSanitizer's check at exit, which stops the process's threads from
// a thread of its own with ptrace and reads their memory. That build is for
// finding faults, not for use; the release build allows none of this.
static constexpr AllowedCall SANITIZER_RUNTIME[] = {
    {SCMP_SYS(write)},  // its reports, wherever log_path sends them
    {SCMP_SYS(openat)},  {SCMP_SYS(read)},        {SCMP_SYS(pread64)},
    {SCMP_SYS(close)},   {SCMP_SYS(lseek)},       {SCMP_SYS(getdents64)},
    {SCMP_SYS(readlink)}, {SCMP_SYS(readlinkat)}, {SCMP_SYS(newfstatat)},
    {SCMP_SYS(fstat)},   {SCMP_SYS(stat)},        {SCMP_SYS(mmap)},
    {SCMP_SYS(munmap)},  {SCMP_SYS(mprotect)},    {SCMP_SYS(madvise)},
    {SCMP_SYS(mremap)},  {SCMP_SYS(brk)},         {SCMP_SYS(sigaltstack)},
    {SCMP_SYS(rt_sigaction)}, {SCMP_SYS(rt_sigprocmask)},
    {SCMP_SYS(clone)},   {SCMP_SYS(exit)},        {SCMP_SYS(ptrace)},
    {SCMP_SYS(wait4)},   {SCMP_SYS(waitid)},      {SCMP_SYS(prctl)},
    {SCMP_SYS(sched_yield)}, {SCMP_SYS(futex)},   {SCMP_SYS(getpid)},
    {SCMP_SYS(gettid)},  {SCMP_SYS(tgkill)},      {SCMP_SYS(kill)},
    {SCMP_SYS(set_robust_list)}, {SCMP_SYS(sched_getaffinity)},
    {SCMP_SYS(getrlimit)}, {SCMP_SYS(prlimit64)}, {SCMP_SYS(uname)},
    {SCMP_SYS(dup)},     {SCMP_SYS(fcntl)},       {SCMP_SYS(pipe2)},
    {SCMP_SYS(nanosleep)}, {SCMP_SYS(clock_nanosleep)},
    // LeakSanitizer's tracer ends at once when it cannot see its parent.
    {SCMP_SYS(getppid)}, {SCMP_SYS(clock_gettime)}, {SCMP_SYS(getrusage)},
    {SCMP_SYS(close_range)}, {SCMP_SYS(dup2)}, {SCMP_SYS(dup3)},
    {SCMP_SYS(open)}, {SCMP_SYS(getdents)}, {SCMP_SYS(access)},
};
#else
static constexpr std::span<const AllowedCall> SANITIZER_RUNTIME{};
#endif

static bool AddRule(scmp_filter_ctx filter, const AllowedCall& call) {
  scmp_arg_cmp conditions[2];
  unsigned count = 0;
  for (const ArgumentIs& argument : {call.first, call.second}) {
    if (argument.index < 0) continue;
    // Not SCMP_CMP(), a C compound literal.
    conditions[count++] = scmp_arg_cmp{static_cast<unsigned>(argument.index),
                                       SCMP_CMP_EQ, argument.value, 0};
  }
  // A call the architecture lacks (select where only pselect6 exists) is
  // added as nothing: libseccomp returns 0 for it.
  return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call.number, count,
                                conditions) == 0;
}

// The filter for `allowed`, not yet in force; null when libseccomp could not
// take every call, since a filter short of a call the program needs would
// stop it: rather none.
static scmp_filter_ctx MakeFilter(std::span<const AllowedCall> allowed) {
  // EPERM, not a kill: a call nobody traced, taken by the C library on a
  // path the tests did not reach, fails and is reported as the program's
  // page says of any failed call, rather than ending it without a word.
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (filter == nullptr) return nullptr;
  bool complete = true;
  for (std::span<const AllowedCall> list :
       {std::span<const AllowedCall>(EVERY_PROGRAM),
        std::span<const AllowedCall>(SANITIZER_RUNTIME), allowed})
    for (const AllowedCall& call : list) complete = complete && AddRule(filter, call);
  if (!complete) {
    seccomp_release(filter);
    return nullptr;
  }
  return filter;
}

// Level 2 and up: the kernel has the seccomp() call. Without it libseccomp
// would fall back on prctl(PR_SET_SECCOMP), which valgrind 3.19 passes to
// the kernel while it answers seccomp() with ENOSYS: the filter would then
// bind valgrind's own calls, which it does not know of, and end the run.
static bool KernelTakesFilters() { return seccomp_api_get() >= 2; }

// In the child made for it: the kernel's program for the filter, as
// libseccomp writes it for seccomp_load(); nothing where the kernel takes no
// filter, or libseccomp could not make the whole filter, which the program
// would then fail to make as well. The kernel is asked here, not in the
// program: libseccomp keeps the answer in data of its own, which in Saldrin
// lies past the datagram buffer, on a page nothing else writes.
static bool WriteFilter(int out, const void* context) {
  if (!KernelTakesFilters()) return true;
  scmp_filter_ctx filter =
      MakeFilter(*static_cast<const std::span<const AllowedCall>*>(context));
  if (filter == nullptr) return true;
  bool written = seccomp_export_bpf(filter, out) == 0;
  seccomp_release(filter);
  return written;
}

// Room for the program made apart, a kilobyte: the programs' filters take
// 29 to 38 instructions, the sanitizer build's 74; a longer one is made in
// the program instead.
constexpr size_t PROGRAM_ROOM = 128 * sizeof(sock_filter);

// Makes the filter in a child made for it and loads the program that child
// wrote, as seccomp_load() would; false when no child could make it. The
// program waits on the heap, in pages start-up has written already (its
// reads of /proc free a block of this size), and is handed back at once: on
// the stack, a read fills an array from its deep end, pages deeper than
// start-up ever reaches, and static storage may take a page of its own.
static bool LoadFilterMadeApart(std::span<const AllowedCall> allowed) {
  auto* made = static_cast<sock_filter*>(malloc(PROGRAM_ROOM));
  if (made == nullptr) return false;
  ssize_t length = AnswerFromChild(WriteFilter, &allowed, made, PROGRAM_ROOM);
  const bool answered = length >= 0 && length % sizeof(sock_filter) == 0;
  if (answered && length > 0) {
    const sock_fprog program{
        static_cast<unsigned short>(length / sizeof(sock_filter)), made};
    // libseccomp's defaults: no new privileges, without which a process
    // lacking CAP_SYS_ADMIN may add no filter, then the filter for this
    // thread, without flags.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program);
  }
  free(made);
  return answered;
}

void EnterSystemCallFilter(std::span<const AllowedCall> allowed) {
  // Made apart: libseccomp's making of a filter leaves the heap it used
  // written, and the filter then leaves no call to hand it back.
  if (LoadFilterMadeApart(allowed)) return;
  // No child to make it in: made here, the same filter.
  if (!KernelTakesFilters()) return;
  scmp_filter_ctx filter = MakeFilter(allowed);
  if (filter == nullptr) return;
  seccomp_load(filter);
  seccomp_release(filter);
}
