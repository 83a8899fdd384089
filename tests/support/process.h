// Starts a program of the suite the way a user would and talks to it: stdin on
// a pipe, stdout on a raw pseudo-terminal (line-buffered, "\n" kept as is) or
// in a file (fully buffered), stderr on a pipe of its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace test {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

struct StartOptions {
  std::vector<std::string> args;
  bool output_to_file = false;  // stdout to a file: full buffering
  bool as_nobody = false;       // run as an unprivileged user, by default
  unsigned nobody_id = 65534;   // uid and gid 65534; a test that counts the
                                // user's processes takes an id of its own
  bool interruptible = false;   // SIGUSR1 gets a handler: it causes EINTR
  // More set-up just before exec, after every descriptor above 2 was closed
  // (so descriptors it opens are the program's only extra ones).
  std::function<void()> in_child = nullptr;
};

class Program {
 public:
  explicit Program(const std::string& path, StartOptions options = {});
  ~Program();  // a program still running is killed and reaped
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  void Write(std::string_view bytes);
  void CloseInput();
  void Signal(int signal_number);

  // Waits until `text` appears in stdout after the previous match, and moves
  // past it; false when it has not come within `timeout`.
  bool WaitForOutput(std::string_view text, Duration timeout = 5s);
  // Stdout and stderr as read so far.
  std::string Output();
  std::string Errors();
  // The wait status once the program has ended (its output read to the end),
  // or nothing when it is still running after `timeout`.
  std::optional<int> Wait(Duration timeout = 5s);
  bool Running();

 private:
  void Pump(Duration timeout);
  bool OutputClosed() const;

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;  // pty master, or -1 with output in a file
  int errors_ = -1;
  std::string output_path_;
  std::string output_text_;
  std::string error_text_;
  size_t search_from_ = 0;
  std::optional<int> status_;
};

// The exit status, or -1 when the program did not end by exit.
int ExitCode(int wait_status);
size_t CountOf(std::string_view text, std::string_view part);

}  // namespace test
