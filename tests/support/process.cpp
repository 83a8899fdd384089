#include "tests/support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace test {
namespace {

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

void AppendAvailable(int& fd, std::string& text) {
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && errno == EAGAIN) return;
    close(fd);  // end of file, or EIO once every copy of the pty slave closed
    fd = -1;
    return;
  }
}

}  // namespace

Program::Program(const std::string& path, StartOptions options) {
  // Writing to the input of a program that has ended must not end the test.
  signal(SIGPIPE, SIG_IGN);
  int input_pipe[2];
  int error_pipe[2];
  if (pipe2(input_pipe, O_CLOEXEC) == -1 || pipe2(error_pipe, O_CLOEXEC) == -1)
    Fail("pipe2");
  int pty_slave = -1;
  int file_output = -1;
  if (options.output_to_file) {
    char name[] = "/tmp/suite-output-XXXXXX";
    file_output = mkstemp(name);
    if (file_output == -1) Fail("mkstemp");
    output_path_ = name;
  } else {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&output_, &pty_slave, nullptr, &raw, nullptr) == -1)
      Fail("openpty");
    fcntl(output_, F_SETFD, FD_CLOEXEC);
  }
  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == -1) Fail("fork");
  if (pid_ == 0) {
    dup2(input_pipe[0], 0);
    dup2(options.output_to_file ? file_output : pty_slave, 1);
    dup2(error_pipe[1], 2);
    // The program starts with the three standard streams alone, as from a
    // shell: descriptor numbers in its output are then the ones a user sees.
    close_range(3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);  // the test runner's dispositions stay behind
    if (options.interruptible) {
      setenv("LD_PRELOAD", INTERRUPT_HANDLER_PATH, 1);
      // the sanitizer runtime would refuse a library loaded before it
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    }
    if (options.in_child) options.in_child();
    if (options.as_nobody) {
      // Opened while still root: the build tree may sit in a folder that
      // nobody cannot enter.
      int program = open(path.c_str(), O_PATH | O_CLOEXEC);
      if (program == -1 || setgroups(0, nullptr) == -1 ||
          setgid(options.nobody_id) == -1 || setuid(options.nobody_id) == -1)
        _exit(126);
      execveat(program, "", argv.data(), environ, AT_EMPTY_PATH);
      _exit(127);
    }
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(input_pipe[0]);
  close(error_pipe[1]);
  if (pty_slave != -1) close(pty_slave);
  if (file_output != -1) close(file_output);
  input_ = input_pipe[1];
  errors_ = error_pipe[0];
  fcntl(errors_, F_SETFL, O_NONBLOCK);
  if (output_ != -1) fcntl(output_, F_SETFL, O_NONBLOCK);
}

Program::~Program() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {input_, output_, errors_})
    if (fd != -1) close(fd);
  if (!output_path_.empty()) unlink(output_path_.c_str());
}

void Program::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(input_, bytes.data(), bytes.size());
    if (n == -1) {
      if (errno == EINTR) continue;
      return;  // the program has closed its input: what it reads decides
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Program::CloseInput() {
  if (input_ != -1) close(input_);
  input_ = -1;
}

void Program::Signal(int signal_number) { kill(pid_, signal_number); }

bool Program::OutputClosed() const {
  return output_path_.empty() ? output_ == -1 : status_.has_value();
}

void Program::Pump(Duration timeout) {
  if (!output_path_.empty()) {
    std::ifstream file(output_path_, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    output_text_ = content.str();
  }
  pollfd fds[2];
  nfds_t count = 0;
  for (int fd : {output_, errors_})
    if (fd != -1) fds[count++] = {fd, POLLIN, 0};
  if (count == 0) {
    std::this_thread::sleep_for(timeout);
    return;
  }
  // With output in a file, poll only paces the re-reads of the file.
  int wait = output_path_.empty() ? static_cast<int>(timeout.count())
                                  : std::min<int>(10, timeout.count());
  if (poll(fds, count, wait) <= 0) return;
  if (output_ != -1) AppendAvailable(output_, output_text_);
  if (errors_ != -1) AppendAvailable(errors_, error_text_);
}

bool Program::WaitForOutput(std::string_view text, Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t at = output_text_.find(text, search_from_);
    if (at != std::string::npos) {
      search_from_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<Duration>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    if (OutputClosed() && !Running()) {
      Pump(0ms);
      if (output_text_.find(text, search_from_) == std::string::npos)
        return false;
      continue;
    }
    Pump(std::min(left, Duration(50)));
  }
}

std::string Program::Output() {
  Pump(0ms);
  return output_text_;
}

std::string Program::Errors() {
  Pump(0ms);
  return error_text_;
}

bool Program::Running() {
  if (status_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
  return !status_;
}

std::optional<int> Program::Wait(Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Pump(Duration(10));
  }
  // Drain what the program wrote before it ended; a child of it may still
  // hold the terminal open, so this too is bounded.
  auto drain_until = std::chrono::steady_clock::now() + 500ms;
  while ((output_ != -1 || errors_ != -1) &&
         std::chrono::steady_clock::now() < drain_until) {
    Pump(Duration(20));
  }
  Pump(0ms);
  return status_;
}

int ExitCode(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

size_t CountOf(std::string_view text, std::string_view part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++count;
  return count;
}

}  // namespace test
