#include "common/answer_from_child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

// Reads what `in` holds until its writer closes it, into `answer`. Returns
// the length, or -1 on a failed read or an answer longer than `size`.
static ssize_t ReadAnswer(int in, char* answer, size_t size) {
  size_t filled = 0;
  for (;;) {
    char more;
    // Once `answer` is full, one byte more tells an answer too long.
    ssize_t got = filled < size ? read(in, answer + filled, size - filled)
                                : read(in, &more, 1);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1 || (got > 0 && filled == size)) return -1;
    if (got == 0) return static_cast<ssize_t>(filled);
    filled += static_cast<size_t>(got);
  }
}

ssize_t AnswerFromChild(bool (*work)(int out, const void* context),
                        const void* context, void* answer, size_t size) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1) return -1;
  // With SIGCHLD ignored (Brannix ignores it before its sandboxes, and a
  // parent may hand it down ignored) the kernel would reap the child, and
  // its status, which says whether the answer is whole, would be lost.
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  struct sigaction as_it_was {};
  sigaction(SIGCHLD, &by_default, &as_it_was);
  pid_t child = fork();
  if (child == 0) {
    // _exit and no flush: a child that wrote the buffered output (valgrind
    // frees the C library's memory at a process's end, which flushes it)
    // would print the parent's lines twice.
    __fpurge(stdout);
    close(ends[0]);
    _exit(work(ends[1], context) ? 0 : 1);
  }
  close(ends[1]);
  ssize_t length =
      child == -1 ? -1 : ReadAnswer(ends[0], static_cast<char*>(answer), size);
  // Closed before the wait: a child with more to write than was read then
  // fails its write rather than wait on the pipe for ever.
  close(ends[0]);
  if (child != -1) {
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) == -1 && errno == EINTR) {
    }
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      length = -1;
  }
  sigaction(SIGCHLD, &as_it_was, nullptr);
  return length;
}
