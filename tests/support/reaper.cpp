#include "tests/support/reaper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/proc_census.h"

namespace test {
namespace {

// Every process below this one, zombies among them: a subreaper's orphans
// are its children, so the tree reaches them all.
std::vector<pid_t> Descendants() {
  std::vector<pid_t> found = ChildrenOf(getpid());
  for (size_t i = 0; i < found.size(); ++i) {
    std::vector<pid_t> children = ChildrenOf(found[i]);
    found.insert(found.end(), children.begin(), children.end());
  }
  return found;
}

std::vector<pid_t> Alive(const std::vector<pid_t>& processes) {
  std::vector<pid_t> alive;
  for (pid_t process : processes) {
    char state = ProcessState(process);
    if (state != 'Z' && state != '?') alive.push_back(process);
  }
  return alive;
}

void ReapEnded() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string Name(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid);
  std::string command, name;
  std::ifstream(path + "/comm") >> name;
  std::ifstream cmdline(path + "/cmdline");
  command.assign(std::istreambuf_iterator<char>(cmdline), {});
  std::replace(command.begin(), command.end(), '\0', ' ');
  while (!command.empty() && command.back() == ' ') command.pop_back();
  return "pid " + std::to_string(pid) + " (" + name + "): " + command;
}

}  // namespace

std::string BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
    return std::string("prctl(PR_SET_CHILD_SUBREAPER): ") + strerror(errno);
  return "";
}

std::vector<std::string> EndLeftovers(Duration grace) {
  // A process may still be on its way out: a server's child that serves a
  // client ends once it reads the end of the connection that the test
  // closed last. Done only once none is left, a zombie neither: one that
  // ended after the last reaping is reaped by the next.
  bool ended = PollUntil(
      [] {
        ReapEnded();
        return Descendants().empty();
      },
      grace);
  std::vector<std::string> killed;
  if (ended) return killed;
  for (pid_t process : Alive(Descendants())) {
    killed.push_back(Name(process));
    kill(process, SIGKILL);
  }
  // The killed ones' own children come to this process as they are
  // orphaned; each is reaped as it ends.
  PollUntil([] {
    ReapEnded();
    for (pid_t process : Alive(Descendants())) kill(process, SIGKILL);
    return Descendants().empty();
  });
  return killed;
}

}  // namespace test
