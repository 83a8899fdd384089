/*
 * Takes snapshots of another process from its /proc/<pid> files and keeps nothing between calls,
 * so a result can be out of date as soon as it returns. The state letter is the base: the waits
 * poll it until it fits, and the census uses it to tell zombies from living children. A process
 * that vanishes during a look is an ordinary answer and no error: state '?', an empty list or
 * text, or -1 for memory. A file that cannot be opened gives the same answers.
 */
#include "tests/support/proc_census.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test {
namespace {

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

}  // namespace

char ProcessState(pid_t pid) {
  // Plain read(): the process may end while it is read.
  int fd = open(ProcPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return '?';
  char text[1024];
  ssize_t length = read(fd, text, sizeof text);
  close(fd);
  if (length <= 0) return '?';
  // pid (comm) state ...: comm may hold blanks and parentheses, so look
  // behind the last ')'.
  std::string_view line(text, static_cast<size_t>(length));
  // For "42 (a) b) S 1" the last ')' is at index 8, so the state is the 'S' at index 10.
  size_t name_end = line.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= line.size())
    return '?';
  return line[name_end + 2];
}

bool WaitUntilStopped(pid_t pid, Duration timeout) {
  // Under a tracer (tools/trace-syscalls) a stop shows as a tracing stop,
  // 't'. Seen after the SIGSTOP it is the stop, or a tracer's pause on the
  // way to it: the process returns to its code only after SIGCONT.
  return PollUntil(
      [pid] {
        char state = ProcessState(pid);
        return state == 'T' || state == 't';
      },
      timeout);
}

bool WaitUntilGone(pid_t pid, Duration timeout) {
  // A zombie still shows 'Z', so this holds only after the parent has collected it.
  return PollUntil([pid] { return ProcessState(pid) == '?'; }, timeout);
}

bool WaitUntilInSelect(pid_t pid, Duration timeout) {
  return PollUntil(
      [pid] {
        std::ifstream syscall_file(ProcPath(pid, "syscall"));
        long number = -1;
        if (!(syscall_file >> number)) return false;  // "running", or gone
#ifdef SYS_select
        // The number alone is not enough: a process stopped during the call is not asleep in it,
        // hence the demand for 'S'.
        if (number == SYS_select) return ProcessState(pid) == 'S';
#endif
        return number == SYS_pselect6 && ProcessState(pid) == 'S';
      },
      timeout);
}

std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> descriptors;
  std::error_code error;
  // With `error` passed, a folder that cannot be opened yields no entries instead of an exception.
  for (const auto& entry :
       std::filesystem::directory_iterator(ProcPath(pid, "fd"), error))
    descriptors.push_back(std::stoi(entry.path().filename().string()));
  std::sort(descriptors.begin(), descriptors.end());
  return descriptors;
}

std::vector<int> SocketDescriptors(pid_t pid) {
  std::vector<int> sockets;
  for (int descriptor : OpenDescriptors(pid)) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(
        ProcPath(pid, "fd") + "/" + std::to_string(descriptor), error);
    // A descriptor closed since the listing has no link left to read and is skipped.
    if (!error && target.string().starts_with("socket:"))
      sockets.push_back(descriptor);
  }
  return sockets;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& task :
       std::filesystem::directory_iterator(ProcPath(pid, "task"), error)) {
    // The kernel lists children per thread, under the one that forked them, so every task is read.
    std::ifstream children_file(task.path() / "children");
    for (pid_t child; children_file >> child;) children.push_back(child);
  }
  std::sort(children.begin(), children.end());
  return children;
}

std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream status(ProcPath(pid, "status"));
  // The colon keeps "Seccomp" from matching the line "Seccomp_filters:".
  const std::string prefix = name + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t begin = line.find_first_not_of(" \t", prefix.size());
    if (begin == std::string::npos) return "";
    // For "Uid:\t0\t0\t0\t0" the value starts at 5 and ends at 11: 7 characters, inner tabs kept,
    // the form AllFourIds builds.
    return line.substr(begin, line.find_last_not_of(" \t") + 1 - begin);
  }
  return "";
}

std::string AllFourIds(unsigned id) {
  const std::string text = std::to_string(id);
  return text + "\t" + text + "\t" + text + "\t" + text;
}

Census TakeCensus(pid_t pid) {
  Census census;
  census.descriptors = static_cast<int>(OpenDescriptors(pid).size());
  for (pid_t child : ChildrenOf(pid)) {
    char state = ProcessState(child);
    // A child collected since the listing shows '?' and counts as neither.
    if (state == 'Z')
      ++census.zombies;
    else if (state != '?')
      ++census.children;
  }
  std::ifstream status(ProcPath(pid, "status"));
  // A zombie has no VmRSS line, which leaves resident_kib at -1; atol skips the blanks and stops
  // before the unit.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0)
      census.resident_kib = atol(line.c_str() + 6);
  return census;
}

long PrivateDirtyKib(pid_t pid) {
  std::ifstream rollup(ProcPath(pid, "smaps_rollup"));
  for (std::string line; std::getline(rollup, line);)
    if (line.rfind("Private_Dirty:", 0) == 0) return atol(line.c_str() + 14);
  return -1;
}

std::string Describe(const Census& census) {
  return std::to_string(census.descriptors) + " descriptors, " +
         std::to_string(census.children) + " children, " +
         std::to_string(census.zombies) + " zombies, " +
         std::to_string(census.resident_kib) + " KiB resident";
}

}  // namespace test
