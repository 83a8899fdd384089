#include "tests/support/isolation.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {
namespace {

constexpr const char* HOW_TO_GET_THEM =
    "; the kernel refuses unprivileged user namespaces here: allow them "
    "(sysctl user.max_user_namespaces above 0; kernel.unprivileged_userns_clone"
    "=1 where it exists; kernel.apparmor_restrict_unprivileged_userns=0 under "
    "AppArmor) or run the tests as root";

std::string Failure(const std::string& what) {
  return what + ": " + strerror(errno);
}

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return false;
  bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// The network and mount namespaces that each test starts from and returns to.
struct Home {
  int network = -1;
  int mounts = -1;
  std::string error;  // why there are none
};

// As root, the namespaces the process started in. As an ordinary user, the
// process enters a user namespace of its own, in which it is root, together
// with network and mount namespaces of that user namespace: from inside it,
// the host's own could not be entered again.
Home MakeHome() {
  Home home;
  if (geteuid() != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == -1) {
      home.error = Failure("unshare(CLONE_NEWUSER)") + HOW_TO_GET_THEM;
      return home;
    }
    // An unprivileged process may map its own group only with setgroups
    // denied.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      home.error = Failure("mapping the user namespace");
      return home;
    }
  }
  home.network = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  home.mounts = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  if (home.network == -1 || home.mounts == -1)
    home.error = Failure("/proc/self/ns");
  return home;
}

const Home& TheHome() {
  static const Home home = MakeHome();
  return home;
}

// Set once a test could not go back: later tests would start from its
// namespaces, with its mounts.
std::string stranded;

std::string BringUpLoopback() {
  int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control == -1) return Failure("socket");
  ifreq request{};
  strcpy(request.ifr_name, "lo");
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  int result = ioctl(control, SIOCSIFFLAGS, &request);
  std::string error = result == -1 ? Failure("lo up") : "";
  close(control);
  return error;
}

std::string LeaveTestNamespaces(int directory) {
  const Home& home = TheHome();
  std::string error;
  if (setns(home.network, CLONE_NEWNET) == -1)
    error = Failure("setns(network)");
  else if (setns(home.mounts, CLONE_NEWNS) == -1)
    error = Failure("setns(mounts)");
  // Entering a mount namespace moves to its root directory.
  else if (fchdir(directory) == -1)
    error = Failure("fchdir");
  close(directory);
  return error;
}

// The directory the test started in, so that leaving can go back to it.
int directory_before = -1;

std::string EnterTestNamespaces() {
  if (!stranded.empty()) return stranded;
  const Home& home = TheHome();
  if (!home.error.empty()) return home.error;
  directory_before = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory_before == -1) return Failure("open(.)");
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1) {
    close(directory_before);
    return Failure("unshare(CLONE_NEWNET | CLONE_NEWNS)");
  }
  std::string error;
  // Mounts made by the test must not reach the namespace it came from.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
    error = Failure("mount --make-rprivate /");
  else
    error = BringUpLoopback();
  if (!error.empty()) {
    std::string left = LeaveTestNamespaces(directory_before);
    if (!left.empty())
      stranded = "a test could not leave its namespaces: " + left;
  }
  return error;
}

}  // namespace

bool IsHostRoot() {
  if (geteuid() != 0) return false;
  // The host's user namespace maps every id to itself.
  std::ifstream map("/proc/self/uid_map");
  unsigned long inner = 1, outer = 1, count = 0;
  return map >> inner >> outer >> count && inner == 0 && outer == 0 &&
         count == 4294967295ul;
}

bool SkipAllowed(const std::string& reason, bool host_root,
                 const std::string& prefix_command, bool skips_accepted) {
  const std::string under =
      std::string(MEANS_OTHERWISE_UNDER) + prefix_command + ": ";
  return skips_accepted ||
         (!host_root && reason.find(NEEDS_HOST_ROOT) != std::string::npos) ||
         (!prefix_command.empty() && reason.find(under) != std::string::npos);
}

NetworkTest::NetworkTest() {
  std::string why_not = EnterTestNamespaces();
  if (!why_not.empty()) {
    // A fatal failure in the constructor keeps the test from running.
    [&] { FAIL() << "no private namespaces for this test: " << why_not; }();
    return;
  }
  entered_ = true;
}

// Runs after the derived fixture and its members are gone, so every program
// the test started has been stopped and every thread it ran has ended.
NetworkTest::~NetworkTest() {
  if (!entered_) return;
  std::string error = LeaveTestNamespaces(directory_before);
  if (error.empty()) return;
  stranded = "a test could not leave its namespaces: " + error;
  ADD_FAILURE() << stranded;
}

void ReplaceSystemFile(const std::string& path, const std::string& content) {
  char name[] = "/tmp/suite-etc-XXXXXX";
  int fd = mkstemp(name);
  ASSERT_NE(fd, -1) << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  fchmod(fd, 0644);
  close(fd);
  int mounted = mount(name, path.c_str(), nullptr, MS_BIND, nullptr);
  int error = errno;
  // The mount keeps the file alive until the test's mount namespace goes.
  unlink(name);
  ASSERT_EQ(mounted, 0) << path << ": " << strerror(error);
}

std::string ServicesFile(int tcp_echo_port, int udp_echo_port) {
  std::string content = "discard\t\t9/tcp\t\tsink null\n";
  if (tcp_echo_port != 0)
    content += "echo\t\t" + std::to_string(tcp_echo_port) + "/tcp\n";
  if (udp_echo_port != 0)
    content += "echo\t\t" + std::to_string(udp_echo_port) + "/udp\n";
  return content;
}

}  // namespace test
