// Starts a program of the suite the way a user would and talks to it: stdin on
// a pipe, stdout on a raw pseudo-terminal (line-buffered, "\n" kept as is) or
// in a file (fully buffered), stderr on a pipe of its own. StartOptions is the
// one way to start it unprivileged, with descriptors taken or with limits.
//
// Two settings of the environment apply to every program a test starts:
// SUITE_PROGRAM_DIR, the folder the programs come from (the build's bin/
// unless set: /usr/bin tests the installed package), and SUITE_PROGRAM_PREFIX,
// a command, split at spaces, that runs each program (valgrind's memcheck).
// Under valgrind each process, forked children too, logs on its own; once the
// program has ended (a server ends when the test is done with it, on SIGTERM),
// the test fails on any error or definite leak a log shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "tests/support/wait_until.h"

namespace test {

struct StartOptions {
  std::vector<std::string> args = {};
  bool output_to_file = false;  // stdout to a file: full buffering
  // Stdout on this file instead, unread by the test: /dev/full, whose every
  // write fails.
  std::string output_to = "";
  // In a user namespace of its own as uid and gid 65534, with no right over
  // the test's network: it cannot bind port 7 or open a raw socket, and a
  // process limit binds it (its processes are counted in that namespace
  // alone, so no other program of the host or of the test counts against it).
  bool unprivileged = false;
  bool interruptible = false;  // SIGUSR1 gets a handler: it causes EINTR
  // The first descriptor the program opens: 3 up to this one are held open
  // on /dev/null (the soft descriptor limit is raised to make room).
  int first_descriptor = 3;
  rlim_t descriptor_limit = 0;  // RLIMIT_NOFILE, soft and hard, unless 0
  rlim_t process_limit = 0;     // soft RLIMIT_NPROC, unless 0; binds only
                                // an unprivileged program
  std::string preload = "";     // a library for LD_PRELOAD
  std::vector<std::string> environment = {};  // more "NAME=value" entries
  // Standard descriptors (0, 1, 2) closed when the program starts, as a
  // shell's <&- and >&- close them; the test cannot read a closed one.
  std::vector<int> closed = {};
  // Unless 0, the errno with which every Landlock call of the program fails,
  // by a seccomp filter set before the exec: ENOSYS as from a kernel built
  // without Landlock, EOPNOTSUPP as from one that has it turned off at boot.
  int landlock_refusal = 0;
  // Every seccomp() call fails with ENOSYS and prctl(PR_SET_SECCOMP) with
  // EINVAL, by the same filter, as on a kernel built without seccomp
  // filters: the program's own filter is refused.
  bool seccomp_refused = false;
  // Every pipe2() and pipe() fails with EMFILE, by the same filter, as with
  // no descriptor left: start-up can make no child to work in.
  bool pipes_refused = false;
};

// The path of the suite's program `name` in the program folder. A test names
// a program as `Mossek_PATH`, which stands for ProgramPath("Mossek").
const char* ProgramPath(const char* name);

class Program {
 public:
  explicit Program(const std::string& path, StartOptions options = {});
  // A program still running is killed and reaped (under valgrind it is
  // given SIGTERM first, so that valgrind can write its report), then
  // valgrind's logs are judged.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void Write(std::string_view bytes);
  void CloseInput();
  void Signal(int signal_number);
  // Changes the program's soft process limit while it runs; "" or why not.
  std::string SetProcessLimit(rlim_t limit);

  // Waits until `text` appears in stdout after the previous match, and moves
  // past it; false when it has not come within `timeout`.
  bool WaitForOutput(std::string_view text, Duration timeout = 5s);
  // Stdout and stderr as read so far.
  std::string Output();
  // Stdout once it holds at least `size` bytes, or as it is after `timeout`:
  // what a test compares with the whole of what it expects by now.
  std::string OutputOfAtLeast(size_t size, Duration timeout = 5s);
  std::string Errors();
  // The wait status once the program has ended (its output read to the end),
  // or nothing when it is still running after `timeout`.
  std::optional<int> Wait(Duration timeout = 5s);
  bool Running();

 private:
  void Pump(Duration timeout);
  bool OutputClosed() const;
  void JudgeMemcheckLog(const std::vector<pid_t>& children);

  std::string path_;
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;  // pty master, or -1 with output in a file
  int errors_ = -1;
  std::string output_path_;
  std::string output_text_;
  std::string error_text_;
  size_t search_from_ = 0;
  std::optional<int> status_;
  std::string memcheck_log_;  // valgrind's log, when the program runs under it
  bool killed_ = false;       // by SIGKILL, which leaves valgrind no report
};

// Success when the wait status (Program::Wait()'s: nothing while the program
// still runs) tells of an exit with `code`; else a failure that says what was
// expected and what came: still running, a signal, another status. As in
// EXPECT_TRUE(test::ExitedWith(program.Wait(), 1)).
::testing::AssertionResult ExitedWith(std::optional<int> wait_status, int code);

}  // namespace test
