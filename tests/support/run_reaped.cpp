// run_reaped COMMAND [ARG...]: runs a test that is not a GoogleTest one (a
// script) as a child subreaper, so that nothing it starts can outlive it
// unseen (tests/support/reaper.h). Ends with the command's status, or 1 when
// it left a process running: each such process is named, killed and reaped.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/reaper.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: run_reaped COMMAND [ARG...]\n");
    return 2;
  }
  std::string error = test::BecomeSubreaper();
  if (!error.empty()) {
    fprintf(stderr, "run_reaped: %s\n", error.c_str());
    return 1;
  }
  pid_t child = fork();
  if (child == -1) {
    perror("run_reaped: fork()");
    return 1;
  }
  if (child == 0) {
    execvp(argv[1], argv + 1);
    fprintf(stderr, "run_reaped: %s: %s\n", argv[1], strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::vector<std::string> left = test::EndLeftovers();
  for (const std::string& process : left)
    fprintf(stderr, "run_reaped: %s left a process running, now killed: %s\n",
            argv[1], process.c_str());
  if (!left.empty() && code == 0) code = 1;
  return code;
}
