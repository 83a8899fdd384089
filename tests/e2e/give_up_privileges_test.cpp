// What the servers and Vestrel hold once their socket is open: no capability,
// no way to gain one, and as the host's root not root any more; and that they
// still serve, and end with the report of the failing call when a step of
// giving up fails.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"

namespace {

using test::Program;

// Shows that a set of /proc/<pid>/status is empty.
constexpr const char* EMPTY_SET = "0000000000000000";

// util-linux's tool for starting a program with other ids or capabilities.
constexpr const char* SETPRIV = "/usr/bin/setpriv";

enum class Service { TCP_ECHO, UDP_ECHO, ICMP };

struct ProgramCase {
  const char* name;
  const char* path;
  Service service;
  // What it prints before it gives up its privileges, started on PORT with
  // the standard streams alone.
  std::string started;
};

void PrintTo(const ProgramCase& row, std::ostream* out) { *out << row.name; }

std::string TcpStart(const std::string& banner) {
  return banner + test::SocketLine("TCP", 3) + test::PortLine(test::PORT);
}

const std::vector<ProgramCase> PROGRAMS = {
    {"Mossek", Mossek_PATH, Service::TCP_ECHO, TcpStart(test::MOSSEK_BANNER)},
    {"Quorvel", Quorvel_PATH, Service::TCP_ECHO,
     TcpStart(test::QUORVEL_BANNER)},
    {"Brannix", Brannix_PATH, Service::TCP_ECHO,
     TcpStart(test::BRANNIX_BANNER)},
    {"Saldrin", Saldrin_PATH, Service::UDP_ECHO,
     test::SALDRIN_BANNER + test::SocketLine("UDP", 3) +
         test::PortLine(test::PORT)},
    {"Vestrel", Vestrel_PATH, Service::ICMP,
     test::VESTREL_BANNER + test::SocketLine("ICMP", 3)},
};

std::vector<std::string> Arguments(const ProgramCase& row) {
  if (row.service == Service::ICMP) return {};
  return {std::to_string(test::PORT)};
}

// Every capability set of the process that the step empties, bounding set
// aside, and no-new-privileges.
void ExpectNoCapability(pid_t pid, const std::string& who) {
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(test::StatusField(pid, set), EMPTY_SET) << who << " " << set;
  EXPECT_EQ(test::StatusField(pid, "NoNewPrivs"), "1") << who;
}

// As the host's root a program becomes nobody; in the user namespace of an
// ordinary user's test, which maps no other id, it keeps the test's own.
void ExpectIds(pid_t pid, const std::string& who) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (test::IsHostRoot()) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "this host has no user nobody";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    EXPECT_EQ(test::StatusField(pid, "Groups"), "") << who;
  }
  auto all_four = [](unsigned id) {
    std::string text = std::to_string(id);
    return text + "\t" + text + "\t" + text + "\t" + text;
  };
  EXPECT_EQ(test::StatusField(pid, "Uid"), all_four(uid)) << who;
  EXPECT_EQ(test::StatusField(pid, "Gid"), all_four(gid)) << who;
}

class GiveUpPrivilegesTest : public test::NetworkTest,
                             public ::testing::WithParamInterface<ProgramCase> {
};

// The sets are read while a client is being served: the step lies before the
// first wait, so a program that serves has taken it.
TEST_P(GiveUpPrivilegesTest, HoldsNoPrivilegeWhileItServes) {
  const ProgramCase& row = GetParam();
  Program program(row.path, {.args = Arguments(row)});
  ASSERT_TRUE(program.WaitForOutput(row.started)) << program.Output();
  switch (row.service) {
    case Service::TCP_ECHO: {
      test::ScopedFd client = test::ConnectTcp();
      ASSERT_NE(client.get(), -1);
      ASSERT_TRUE(test::SendBytes(client.get(), "once\n"));
      EXPECT_EQ(test::ReceiveBytes(client.get(), 5), "once\n")
          << program.Output();
      if (std::string(row.name) == "Brannix") {
        // The child serving this client was forked after the step.
        std::vector<pid_t> children = test::ChildrenOf(program.pid());
        ASSERT_EQ(children.size(), 1u) << program.Output();
        ExpectNoCapability(children[0], "child");
        EXPECT_EQ(test::StatusField(children[0], "CapBnd"), EMPTY_SET);
        ExpectIds(children[0], "child");
      }
      break;
    }
    case Service::UDP_ECHO: {
      // The port line comes before the bind: a datagram sent before the
      // wait could find the port closed and be lost.
      ASSERT_TRUE(program.WaitForOutput("Waiting for incoming data\n"))
          << program.Output();
      test::ScopedFd client = test::BindUdp();
      ASSERT_TRUE(test::SendDatagram(client.get(), test::PORT, "once"));
      EXPECT_EQ(test::ReceiveDatagram(client.get()), "once")
          << program.Output();
      break;
    }
    case Service::ICMP:
      ASSERT_EQ(test::SendIcmpToLoopback(test::IcmpMessage(8, 0, 64)), "");
      EXPECT_TRUE(program.WaitForOutput("  echo request\n"))
          << program.Output();
      break;
  }
  ExpectNoCapability(program.pid(), row.name);
  // Started as root of its namespace it holds CAP_SETPCAP, so it may and
  // does empty the bounding set too.
  EXPECT_EQ(test::StatusField(program.pid(), "CapBnd"), EMPTY_SET);
  ExpectIds(program.pid(), row.name);
  EXPECT_EQ(program.Errors(), "");
  EXPECT_TRUE(program.Running());
}

// Root without CAP_SETUID (taken from its bounding set before the exec) can
// change its groups but not its user: the step must end the program there,
// with the failing call's report, rather than let it serve as root.
TEST_P(GiveUpPrivilegesTest, EndsWithTheReportWhenTheUserCannotBeChanged) {
  SKIP_UNLESS_HOST_ROOT(
      "only the host's ids map nobody, so that the user switch is tried");
  const ProgramCase& row = GetParam();
  std::vector<std::string> args = {"--bounding-set=-setuid", "--", row.path};
  for (std::string& arg : Arguments(row)) args.push_back(arg);
  Program program(SETPRIV, {.args = args});
  std::optional<int> status = program.Wait();
  ASSERT_TRUE(status.has_value()) << program.Output();
  EXPECT_EQ(test::ExitCode(*status), 1);
  EXPECT_EQ(program.Output(), row.started);
  EXPECT_EQ(program.Errors(), "setresuid(): Operation not permitted\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, GiveUpPrivilegesTest,
                         ::testing::ValuesIn(PROGRAMS), [](const auto& row) {
                           return std::string(row.param.name);
                         });

// A copy of Vestrel that holds cap_net_raw in its effective and permitted
// sets, as `setcap cap_net_raw+ep` gives it, in a folder of its own that
// every user may enter; removed at the end of the test.
class CapableCopy {
 public:
  CapableCopy() {
    char name[] = "/tmp/suite-capable-XXXXXX";
    if (mkdtemp(name) == nullptr) {
      error_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    folder_ = name;
    path_ = folder_ + "/Vestrel";
    std::error_code copied;
    std::filesystem::copy_file(Vestrel_PATH, path_, copied);
    if (copied) {
      error_ = "copying Vestrel: " + copied.message();
      return;
    }
    chmod(folder_.c_str(), 0755);
    chmod(path_.c_str(), 0755);
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1u << CAP_NET_RAW;
    if (setxattr(path_.c_str(), "security.capability", &capability,
                 sizeof capability, 0) == -1)
      error_ = path_ + ": setting cap_net_raw: " + strerror(errno);
  }
  ~CapableCopy() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string folder_;
  std::string path_;
  std::string error_;
};

class FileCapabilityTest : public test::NetworkTest {};

// An ordinary user (nobody) runs it: the file capability alone opens the raw
// socket, and is given up once the socket is open. The bounding set is not
// this process's to change.
TEST_F(FileCapabilityTest, VestrelGivesUpItsFileCapabilityAndStillReports) {
  SKIP_UNLESS_HOST_ROOT(
      "a file capability set on a program that another user runs");
  CapableCopy copy;
  ASSERT_EQ(copy.error(), "");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "this host has no user nobody";
  const std::string uid = std::to_string(nobody->pw_uid);
  const std::string gid = std::to_string(nobody->pw_gid);
  Program vestrel(SETPRIV, {.args = {"--reuid=" + uid, "--regid=" + gid,
                                     "--clear-groups", "--", copy.path()}});
  ASSERT_TRUE(
      vestrel.WaitForOutput(test::VESTREL_BANNER + test::SocketLine("ICMP", 3)))
      << vestrel.Output() << vestrel.Errors();
  ASSERT_EQ(test::SendIcmpToLoopback(test::IcmpMessage(8, 0, 64)), "");
  EXPECT_TRUE(vestrel.WaitForOutput("  echo request\n")) << vestrel.Output();
  ExpectNoCapability(vestrel.pid(), "Vestrel");
  EXPECT_EQ(test::StatusField(vestrel.pid(), "Uid"),
            uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(vestrel.Errors(), "");
  EXPECT_TRUE(vestrel.Running());
}

}  // namespace
