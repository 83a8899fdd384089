#include "tests/support/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/isolation.h"
#include "tests/support/program_prefix.h"
#include "tests/support/proc_census.h"

namespace test {
namespace {

// The user and group an unprivileged program runs as, inside its namespace.
constexpr unsigned UNPRIVILEGED_ID = 65534;

[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// In the child, before exec: the start went wrong. The line shows in the
// program's stderr, and the status is the shell's "cannot execute".
[[noreturn]] void Abandon(const char* what) {
  dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
  _exit(126);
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

void WriteProcFile(pid_t pid, const char* name, const std::string& text) {
  std::ofstream file("/proc/" + std::to_string(pid) + "/" + name);
  file << text;
}

// Maps the unprivileged program's id onto an id of the test's: as the
// host's root, onto the host's unprivileged 65534; inside the user namespace
// of an ordinary user's test, onto its one id, that user's.
void MapUnprivilegedIds(pid_t pid) {
  const bool host_root = IsHostRoot();
  const std::string uid =
      std::to_string(host_root ? UNPRIVILEGED_ID : geteuid());
  const std::string gid =
      std::to_string(host_root ? UNPRIVILEGED_ID : getegid());
  const std::string inner = std::to_string(UNPRIVILEGED_ID);
  WriteProcFile(pid, "setgroups", "deny");
  WriteProcFile(pid, "uid_map", inner + " " + uid + " 1\n");
  WriteProcFile(pid, "gid_map", inner + " " + gid + " 1\n");
}

sock_filter FailWith(int error) {
  return BPF_STMT(BPF_RET | BPF_K,
                  SECCOMP_RET_ERRNO |
                      (static_cast<unsigned>(error) & SECCOMP_RET_DATA));
}

// A seccomp program that fails the three Landlock calls with
// `landlock_refusal` (unless 0), seccomp() with ENOSYS and
// prctl(PR_SET_SECCOMP) with EINVAL (when `seccomp_refused`), pipe2() and
// pipe() with EMFILE (when `pipes_refused`), and lets every other call
// through. The harness's filter is written by hand, on this
// architecture alone: the tests run where they are built.
std::vector<sock_filter> Refusals(int landlock_refusal, bool seccomp_refused,
                                  bool pipes_refused) {
  static_assert(SYS_landlock_add_rule == SYS_landlock_create_ruleset + 1 &&
                SYS_landlock_restrict_self == SYS_landlock_create_ruleset + 2);
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                "the low half of prctl's first argument comes first");
  const sock_filter load_number =
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  std::vector<sock_filter> program = {load_number};
  if (seccomp_refused) {
    program.insert(
        program.end(),
        {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 1),
         FailWith(ENOSYS),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
         BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
         BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
         FailWith(EINVAL), load_number});
  }
  if (pipes_refused) {
    program.insert(program.end(),
                   {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pipe2, 1, 0),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pipe, 0, 1),
                    FailWith(EMFILE)});
  }
  if (landlock_refusal != 0) {
    program.insert(
        program.end(),
        {BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_landlock_create_ruleset, 0, 2),
         BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_landlock_restrict_self, 1, 0),
         FailWith(landlock_refusal)});
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

std::string Joined(const std::vector<std::string>& parts, const char* glue) {
  std::string joined;
  for (const std::string& part : parts)
    joined += (joined.empty() ? "" : glue) + part;
  return joined;
}

std::string Contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// What valgrind needs to give a verdict on every process of the program:
// children followed, and a definite leak counted among the errors of the
// summary that ends each process's report. A possible leak is not counted: a
// server ended by a signal still points into what it holds. The log is a
// descriptor, not --log-file: valgrind 3.19 leaves the file it opens on the
// program's lowest descriptor, which would move every descriptor the program
// prints. Forked children write to the same log; valgrind starts each line
// with the writer's pid, one write a line. No gdb server: its files in /tmp
// are named by pid, and one that a killed run left behind is not a server's
// to replace once it has given up root.
std::vector<std::string> MemcheckOptions(int log) {
  return {"--log-fd=" + std::to_string(log), "--trace-children=yes",
          "--leak-check=full", "--show-leak-kinds=definite",
          "--errors-for-leak-kinds=definite", "--vgdb=no"};
}

// One process's report: its lines, and the count of errors in its closing
// summary once it has written it. valgrind's own notes ("--pid-- WARNING",
// such as for the Landlock calls it does not know and answers with ENOSYS,
// so that the program runs as on a kernel without Landlock) are no errors.
struct MemcheckReport {
  std::string lines;
  std::optional<long> errors;
};

// The reports in valgrind's log, by pid.
std::map<pid_t, MemcheckReport> MemcheckReports(const std::string& log) {
  std::map<pid_t, MemcheckReport> reports;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    int pid = 0;
    int length = 0;
    if (sscanf(line.c_str(), "==%d==%n", &pid, &length) != 1 || length == 0)
      continue;
    MemcheckReport& report = reports[pid];
    report.lines += line + "\n";
    long errors = 0;
    if (sscanf(line.c_str() + length, " ERROR SUMMARY: %ld errors", &errors) ==
        1)
      report.errors = errors;
  }
  return reports;
}

// Everything the child needs, made before the fork: the child of a fork
// should do no more than arrange its descriptors and exec.
struct Launch {
  int input[2] = {-1, -1};   // the program's stdin: [0] its end, [1] ours
  int errors[2] = {-1, -1};  // its stderr: [0] ours, [1] its end
  int ready[2] = {-1, -1};   // the child has its user namespace
  int mapped[2] = {-1, -1};  // the test has mapped its ids
  int output = -1;           // its stdout: the pty slave, or a file
  int pty = -1;              // the pty master, read by the test
  std::string output_path;   // the file the test reads, if any
  rlimit files{};            // RLIMIT_NOFILE in the child
  int top = -1;              // an unprivileged program's own descriptor
  int memcheck_log = -1;     // valgrind's log, under valgrind
  std::string memcheck_log_path;
  int log_descriptor = -1;  // the log's number in the child
  bool prefixed = false;
  std::vector<std::string> argv;
  std::vector<char*> argv_pointers;  // into argv, for exec
  std::vector<std::string> environment;
  std::vector<sock_filter> refusals;  // empty: Landlock and seccomp as they are
};

void OpenPipes(Launch& launch) {
  for (int* ends : {launch.input, launch.errors, launch.ready, launch.mapped})
    if (pipe2(ends, O_CLOEXEC) == -1) Fail("pipe2");
}

// Stdout on the file the test named, on a file of its own, or on a raw
// pseudo-terminal.
void OpenOutput(const StartOptions& options, Launch& launch) {
  if (!options.output_to.empty()) {
    launch.output = open(options.output_to.c_str(), O_WRONLY | O_CLOEXEC);
    if (launch.output == -1) Fail(options.output_to.c_str());
  } else if (options.output_to_file) {
    char name[] = "/tmp/suite-output-XXXXXX";
    launch.output = mkstemp(name);
    if (launch.output == -1) Fail("mkstemp");
    launch.output_path = name;
  } else {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&launch.pty, &launch.output, nullptr, &raw, nullptr) == -1)
      Fail("openpty");
    fcntl(launch.pty, F_SETFD, FD_CLOEXEC);
  }
}

// The descriptor limit asked for, or room above the descriptors to take;
// the program's own descriptor goes to the top of it, valgrind's log just
// below.
void PlanDescriptors(const StartOptions& options, Launch& launch) {
  getrlimit(RLIMIT_NOFILE, &launch.files);
  rlimit& files = launch.files;
  if (options.descriptor_limit != 0) {
    files.rlim_cur = files.rlim_max = options.descriptor_limit;
  } else {
    rlim_t room = static_cast<rlim_t>(options.first_descriptor) + 64;
    if (files.rlim_cur < room) files.rlim_cur = std::min(room, files.rlim_max);
  }
  launch.top = static_cast<int>(files.rlim_cur) - 1;
  launch.log_descriptor = std::max(launch.top - 1, 3);
}

// The one place where the prefix becomes a command line: the prefix's words,
// valgrind's options with a log of the test's, then the program and its
// arguments. Behind a prefix, an unprivileged program is named by its
// descriptor, which the prefix's command opens with the rights the
// descriptor holds.
void PlanCommandLine(const std::string& path, const StartOptions& options,
                     Launch& launch) {
  launch.argv = ProgramPrefix();
  launch.prefixed = !launch.argv.empty();
  if (ProgramsRunUnderValgrind()) {
    char log[] = "/tmp/suite-memcheck-XXXXXX";
    launch.memcheck_log = mkostemp(log, O_APPEND | O_CLOEXEC);
    if (launch.memcheck_log == -1) Fail("mkostemp");
    launch.memcheck_log_path = log;
    std::vector<std::string> memcheck = MemcheckOptions(launch.log_descriptor);
    launch.argv.insert(launch.argv.begin() + 1, memcheck.begin(),
                       memcheck.end());
  }
  launch.argv.push_back(launch.prefixed && options.unprivileged
                            ? "/proc/self/fd/" + std::to_string(launch.top)
                            : path);
  launch.argv.insert(launch.argv.end(), options.args.begin(),
                     options.args.end());
  for (std::string& arg : launch.argv)
    launch.argv_pointers.push_back(arg.data());
  launch.argv_pointers.push_back(nullptr);
}

// The entries the program's environment gains: the test's, the libraries to
// preload, and what the sanitizer runtime needs to live with them.
void PlanEnvironment(const StartOptions& options, Launch& launch) {
  std::vector<std::string> preloads;
  if (options.interruptible) preloads.push_back(INTERRUPT_HANDLER_PATH);
  if (!options.preload.empty()) preloads.push_back(options.preload);
  std::vector<std::string> sanitizer_options;
  if (const char* given = getenv("ASAN_OPTIONS"))
    sanitizer_options.push_back(given);
  // The sanitizer runtime would refuse a library loaded before it.
  if (!preloads.empty())
    sanitizer_options.push_back("verify_asan_link_order=0");
  // Its leak check at exit needs descriptors of its own.
  if (options.descriptor_limit != 0)
    sanitizer_options.push_back("detect_leaks=0");
  launch.environment = options.environment;
  if (!preloads.empty())
    launch.environment.push_back("LD_PRELOAD=" + Joined(preloads, ":"));
  if (!sanitizer_options.empty())
    launch.environment.push_back("ASAN_OPTIONS=" +
                                 Joined(sanitizer_options, ":"));
}

// In the child: the program opened with the test's rights (the build tree
// may sit in a folder that the unprivileged id cannot enter), then a user
// namespace of its own, where the test maps its ids, and those ids taken.
// Returns the program's descriptor.
int BecomeUnprivileged(const std::string& path, const Launch& launch) {
  int program = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (program == -1) Abandon(path.c_str());
  setgroups(0, nullptr);  // fails, harmlessly, where groups are fixed
  if (unshare(CLONE_NEWUSER) == -1) Abandon("unshare(CLONE_NEWUSER)");
  char byte = 'u';
  if (write(launch.ready[1], &byte, 1) != 1 ||
      read(launch.mapped[0], &byte, 1) != 1)
    Abandon("waiting for the id map");
  if (setgid(UNPRIVILEGED_ID) == -1 || setuid(UNPRIVILEGED_ID) == -1)
    Abandon("setuid");
  return program;
}

void SetLimits(const StartOptions& options, const Launch& launch) {
  if (setrlimit(RLIMIT_NOFILE, &launch.files) == -1) Abandon("RLIMIT_NOFILE");
  if (options.process_limit == 0) return;
  rlimit processes{};
  getrlimit(RLIMIT_NPROC, &processes);
  processes.rlim_cur = std::min(options.process_limit, processes.rlim_max);
  if (setrlimit(RLIMIT_NPROC, &processes) == -1) Abandon("RLIMIT_NPROC");
}

// The program starts with the standard streams alone, as from a shell, and
// with the descriptors the test asked to take: descriptor numbers in its
// output are then the ones a user would see. The program's own descriptor
// (closed by the exec, unless a prefix must open it) moves out of the way, to
// the top, and valgrind's log stays below it. Returns the program's
// descriptor.
int ArrangeDescriptors(int program, const StartOptions& options,
                       const Launch& launch) {
  if (program != -1 && program != launch.top) {
    if (dup3(program, launch.top, launch.prefixed ? 0 : O_CLOEXEC) == -1)
      Abandon("dup3");
    program = launch.top;
  } else if (program != -1 && launch.prefixed) {
    fcntl(program, F_SETFD, 0);
  }
  int kept_log = -1;
  if (launch.memcheck_log != -1) {
    if (dup2(launch.memcheck_log, launch.log_descriptor) == -1) Abandon("dup2");
    kept_log = launch.log_descriptor;
  }
  unsigned next = 3;  // every other descriptor closes
  for (int kept : {kept_log, program}) {
    if (kept < static_cast<int>(next)) continue;
    if (kept > static_cast<int>(next)) close_range(next, kept - 1, 0);
    next = static_cast<unsigned>(kept) + 1;
  }
  close_range(next, ~0U, 0);
  if (options.first_descriptor > 3) {
    int null_fd = open("/dev/null", O_RDWR);  // the lowest free: 3
    if (null_fd != 3) Abandon("/dev/null");
    for (int fd = 4; fd < options.first_descriptor; ++fd)
      if (dup2(null_fd, fd) == -1) Abandon("dup2");
  }
  return program;
}

// Without CAP_SYS_ADMIN here a filter needs no-new-privileges, which every
// program of the suite sets for itself at start-up anyway.
void Refuse(Launch& launch) {
  if (launch.refusals.empty()) return;
  sock_fprog program{static_cast<unsigned short>(launch.refusals.size()),
                     launch.refusals.data()};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1 &&
      (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1 ||
       prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == -1))
    Abandon("seccomp");
}

[[noreturn]] void StartInChild(const std::string& path,
                               const StartOptions& options, Launch& launch) {
  dup2(launch.input[0], 0);
  dup2(launch.output, 1);
  dup2(launch.errors[1], 2);
  signal(SIGPIPE, SIG_DFL);  // the test runner's dispositions stay behind
  int program = options.unprivileged ? BecomeUnprivileged(path, launch) : -1;
  SetLimits(options, launch);
  program = ArrangeDescriptors(program, options, launch);
  for (std::string& entry : launch.environment) putenv(entry.data());
  Refuse(launch);
  // Last, so that nothing above takes a number freed here.
  for (int fd : options.closed) close(fd);
  char** argv = launch.argv_pointers.data();
  if (program != -1 && !launch.prefixed)
    execveat(program, "", argv, environ, AT_EMPTY_PATH);
  else
    execv(argv[0], argv);
  dprintf(2, "test harness: %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

}  // namespace

const char* ProgramPath(const char* name) {
  static std::mutex guard;
  static std::map<std::string, std::string> paths;  // nodes never move
  std::lock_guard<std::mutex> lock(guard);
  auto [entry, added] = paths.try_emplace(name);
  if (added) {
    const char* folder = getenv("SUITE_PROGRAM_DIR");
    entry->second = std::string(folder != nullptr && *folder != '\0'
                                    ? folder
                                    : BUILD_PROGRAM_DIR) +
                    "/" + name;
  }
  return entry->second.c_str();
}

Program::Program(const std::string& path, StartOptions options) : path_(path) {
  // Writing to the input of a program that has ended must not end the test.
  signal(SIGPIPE, SIG_IGN);
  Launch launch;
  OpenPipes(launch);
  OpenOutput(options, launch);
  PlanDescriptors(options, launch);
  PlanCommandLine(path, options, launch);
  PlanEnvironment(options, launch);
  if (options.landlock_refusal != 0 || options.seccomp_refused ||
      options.pipes_refused)
    launch.refusals = Refusals(options.landlock_refusal,
                               options.seccomp_refused, options.pipes_refused);

  pid_ = fork();
  if (pid_ == -1) Fail("fork");
  if (pid_ == 0) StartInChild(path, options, launch);

  // The child's ends close here; an unprivileged child waits for its map.
  for (int fd : {launch.input[0], launch.errors[1], launch.ready[1],
                 launch.mapped[0], launch.output, launch.memcheck_log})
    if (fd != -1) close(fd);
  if (options.unprivileged) {
    char byte;
    if (read(launch.ready[0], &byte, 1) == 1) {
      MapUnprivilegedIds(pid_);
      (void)!write(launch.mapped[1], &byte, 1);
    }
  }
  close(launch.ready[0]);
  close(launch.mapped[1]);
  input_ = launch.input[1];
  errors_ = launch.errors[0];
  output_ = launch.pty;
  output_path_ = launch.output_path;
  memcheck_log_ = launch.memcheck_log_path;
  fcntl(errors_, F_SETFL, O_NONBLOCK);
  if (output_ != -1) fcntl(output_, F_SETFL, O_NONBLOCK);
}

Program::~Program() {
  // A forked child writes to valgrind's log only as it ends; those alive now
  // are waited for.
  std::vector<pid_t> children;
  if (!status_ && pid_ > 0 && !memcheck_log_.empty()) {
    children = ChildrenOf(pid_);
    // valgrind writes its report as the program ends by a signal, but SIGKILL
    // leaves it no time. A stopped program would hold SIGTERM until SIGCONT.
    kill(pid_, SIGTERM);
    kill(pid_, SIGCONT);
    Wait();
  }
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    killed_ = true;
  }
  for (int fd : {input_, output_, errors_})
    if (fd != -1) close(fd);
  if (!output_path_.empty()) unlink(output_path_.c_str());
  if (!memcheck_log_.empty()) JudgeMemcheckLog(children);
}

// Fails the test on what any process of the program, a forked child too, did
// wrong by valgrind. A child may still be serving its last client: its report
// is waited for.
void Program::JudgeMemcheckLog(const std::vector<pid_t>& children) {
  std::map<pid_t, MemcheckReport> reports;
  PollUntil(
      [&] {
        reports = MemcheckReports(Contents(memcheck_log_));
        for (pid_t child : children) reports[child];
        return std::all_of(reports.begin(), reports.end(), [&](const auto& at) {
          return at.second.errors || (at.first == pid_ && killed_);
        });
      },
      3s);
  bool faults = false;
  if (reports.empty()) {
    faults = true;
    ADD_FAILURE() << "valgrind wrote no report on " << path_ << " in "
                  << memcheck_log_;
  }
  for (const auto& [process, report] : reports) {
    if (report.errors == 0) continue;
    if (!report.errors && process == pid_ && killed_) continue;  // no report
    faults = true;
    if (!report.errors)
      ADD_FAILURE() << "valgrind wrote no summary for process " << process
                    << " of " << path_ << " (still running?), log "
                    << memcheck_log_ << ":\n"
                    << report.lines;
    else
      ADD_FAILURE() << "valgrind: " << *report.errors
                    << " errors or definite leaks in process " << process
                    << " of " << path_ << ", log " << memcheck_log_ << ":\n"
                    << report.lines;
  }
  // Kept for a look when something was wrong.
  if (!faults) unlink(memcheck_log_.c_str());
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

void Program::Signal(int signal_number) {
  if (signal_number == SIGKILL) killed_ = true;
  kill(pid_, signal_number);
}

std::string Program::SetProcessLimit(rlim_t limit) {
  rlimit processes{};
  if (prlimit(pid_, RLIMIT_NPROC, nullptr, &processes) == -1)
    return std::string("prlimit: ") + strerror(errno);
  // Only the soft limit: raising the hard one takes the host's root.
  processes.rlim_cur = std::min(limit, processes.rlim_max);
  if (prlimit(pid_, RLIMIT_NPROC, &processes, nullptr) == -1)
    return std::string("prlimit: ") + strerror(errno);
  return "";
}

bool Program::OutputClosed() const {
  return output_path_.empty() ? output_ == -1 : status_.has_value();
}

void Program::Pump(Duration timeout) {
  if (!output_path_.empty()) {
    output_text_ = Contents(output_path_);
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
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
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

std::string Program::OutputOfAtLeast(size_t size, Duration timeout) {
  PollUntil([&] { return Output().size() >= size; }, timeout);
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
  const auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    Pump(Duration(10));
  }
  // Drain what the program wrote before it ended; a child of it may still
  // hold the terminal open, so this too is bounded.
  const auto drain_until = std::chrono::steady_clock::now() + 500ms;
  while ((output_ != -1 || errors_ != -1) &&
         std::chrono::steady_clock::now() < drain_until) {
    Pump(Duration(20));
  }
  Pump(0ms);
  return status_;
}

::testing::AssertionResult ExitedWith(std::optional<int> wait_status,
                                      int code) {
  if (!wait_status)
    return ::testing::AssertionFailure()
           << "expected an exit with status " << code << ", still running";
  if (WIFEXITED(*wait_status) && WEXITSTATUS(*wait_status) == code)
    return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "expected an exit with status " << code << ", ";
  if (WIFEXITED(*wait_status))
    failure << "exited with status " << WEXITSTATUS(*wait_status);
  else if (WIFSIGNALED(*wait_status))
    failure << "ended by signal " << WTERMSIG(*wait_status) << " ("
            << strsignal(WTERMSIG(*wait_status)) << ")";
  else
    failure << "wait status " << *wait_status;
  return failure;
}

}  // namespace test
