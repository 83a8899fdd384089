// What bench/run asks of a server under load, answered by the tests' own
// /proc census and waiting (tests/support/proc_census.h, wait_until.h).
//
//   probe census PID   the figures known of descriptors, zombies, peak_kib,
//                      private_kib and child_kib, as key=value
//   probe bound tcp|udp|raw PORT PID   ends 0 once PID's network namespace
//                      has a TCP socket listening on PORT (a UDP one bound
//                      to it, a raw one of protocol PORT), 1 when PID ended
//                      or 5 seconds went by first
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/proc_census.h"
#include "tests/support/wait_until.h"

namespace {

// "sl local_address:port remote_address:port st ...", ports and states in
// hex; TCP's 0A is LISTEN.
bool Listed(pid_t pid, const std::string& protocol, unsigned port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + protocol);
  for (std::string line; std::getline(table, line);) {
    unsigned local_port = 0, state = 0;
    if (sscanf(line.c_str(), " %*d: %*x:%x %*x:%*x %x", &local_port, &state) ==
            2 &&
        local_port == port && (protocol != "tcp" || state == 0x0A))
      return true;
  }
  return false;
}

int Census(pid_t pid) {
  test::Census census = test::TakeCensus(pid);
  printf("descriptors=%d zombies=%d", census.descriptors, census.zombies);
  std::string peak = test::StatusField(pid, "VmHWM");
  if (!peak.empty()) printf(" peak_kib=%ld", atol(peak.c_str()));
  long own = test::PrivateDirtyKib(pid);
  if (own >= 0) printf(" private_kib=%ld", own);
  // The lower median of the children's own memory: a figure one child had.
  std::vector<long> children;
  for (pid_t child : test::ChildrenOf(pid)) {
    long kib = test::PrivateDirtyKib(child);
    if (kib >= 0) children.push_back(kib);
  }
  if (!children.empty()) {
    std::sort(children.begin(), children.end());
    printf(" child_kib=%ld", children[(children.size() - 1) / 2]);
  }
  printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "census" && argc == 3) return Census(atoi(argv[2]));
  if (what == "bound" && argc == 5) {
    std::string protocol = argv[2];
    unsigned port = static_cast<unsigned>(atoi(argv[3]));
    pid_t pid = atoi(argv[4]);
    auto ended = [pid] {
      char state = test::ProcessState(pid);
      return state == '?' || state == 'Z';
    };
    test::PollUntil([&] { return ended() || Listed(pid, protocol, port); });
    return Listed(pid, protocol, port) && !ended() ? 0 : 1;
  }
  printf("Usage: probe census PID | probe bound tcp|udp|raw PORT PID\n");
  return 2;
}
