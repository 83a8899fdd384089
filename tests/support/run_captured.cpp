/*
 * Reads both pipes of a forked child side by side until each ends, so that a full one cannot block
 * the child, then reaps it.
 */
#include "tests/support/run_captured.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

Captured RunCaptured(const std::function<void()>& code) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) == -1 || pipe(err_pipe) == -1) abort();
  // Text still buffered here would be copied by the fork and show up in the captured output.
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    code();
    fflush(nullptr);
    _exit(0);
  }
  // While the parent holds a write end, read never reports end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Captured result{-1, "", ""};
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  // The ten seconds restart with each poll: they bound a silence, not the whole run.
  while (open_count > 0 && poll(fds, 2, 10000) > 0) {
    for (auto& fd : fds) {
      if (fd.fd == -1 || !(fd.revents & (POLLIN | POLLHUP))) continue;
      char chunk[4096];
      ssize_t n = read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd.fd);
        fd.fd = -1;
        --open_count;
        continue;
      }
      (fd.fd == out_pipe[0] ? result.out : result.err)
          .append(chunk, static_cast<size_t>(n));
    }
  }
  for (auto& fd : fds)
    if (fd.fd != -1) close(fd.fd);
  int status;
  waitpid(child, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace test
