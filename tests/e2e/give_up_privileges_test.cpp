// What the servers and Vestrel hold once their socket is open: no capability,
// no way to gain one, no supplementary group, and as the host's root not root
// any more but the suite's own user, or nobody where the system has not that
// one; that they still serve; that root with neither user to become ends with
// one line, while root of a namespace that maps it alone goes on; and that
// they end with the report of the failing call when a step of giving up
// fails.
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
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/run_captured.h"
#include "tests/support/scratch_folder.h"

namespace {

using test::Program;

// util-linux's tools for starting a program with other ids or capabilities,
// in a namespace of its own, and for changing a process's limits.
constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* UNSHARE = "/usr/bin/unshare";
constexpr const char* PRLIMIT = "/usr/bin/prlimit";
constexpr const char* KILL = "/usr/bin/kill";  // procps'

// The ids of the users that a program started by root may become, in the
// user databases that the tests put in place of the system's.
constexpr unsigned NOBODY_ID = 65534;
constexpr unsigned OWN_USER_ID = 990;

// The servers and Vestrel: those that start with privileges to give up.
std::vector<test::SuiteProgram> ProgramsGivingUp() {
  using enum test::Serves;
  return test::ProgramsServing({TCP_ECHO, UDP_ECHO, ICMP});
}

// Every capability set of the process that the step empties, bounding set
// aside, and no-new-privileges.
void ExpectNoCapability(pid_t pid, const std::string& who) {
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
    EXPECT_EQ(test::StatusField(pid, set), test::EMPTY_CAPABILITY_SET)
        << who << " " << set;
  EXPECT_EQ(test::StatusField(pid, "NoNewPrivs"), "1") << who;
}

// As the host's root a program becomes the suite's user where the host has
// it (the package makes it), else nobody; in the user namespace of an
// ordinary user's test, which maps no other id, it keeps the test's own.
void ExpectIds(pid_t pid, const std::string& who) {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (test::IsHostRoot()) {
    const passwd* user = getpwnam(SUITE_USER);
    if (user == nullptr) user = getpwnam("nobody");
    ASSERT_NE(user, nullptr) << "this host has no user nobody";
    uid = user->pw_uid;
    gid = user->pw_gid;
    EXPECT_EQ(test::StatusField(pid, "Groups"), "") << who;
  }
  EXPECT_EQ(test::StatusField(pid, "Uid"), test::AllFourIds(uid)) << who;
  EXPECT_EQ(test::StatusField(pid, "Gid"), test::AllFourIds(gid)) << who;
}

// Which users the test's user database holds, in place of the system's.
struct UserDatabase {
  const char* name;
  bool own_user;  // the suite's, SUITE_USER
  bool nobody;
};

// Puts a user database with root, the users that `database` names and the
// groups disk (6) and shadow (42) in place of the system's for the rest of
// the test, and the name service to those files alone: systemd's module
// would make up a nobody that the files lack.
void UseUserDatabase(const UserDatabase& database) {
  std::string users = "root:x:0:0:root:/root:/bin/sh\n";
  std::string groups = "root:x:0:\ndisk:x:6:\nshadow:x:42:\n";
  if (database.nobody) {
    users += "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";
    groups += "nogroup:x:65534:\n";
  }
  if (database.own_user) {
    const std::string id = std::to_string(OWN_USER_ID);
    users += std::string(SUITE_USER) + ":x:" + id + ":" + id +
             "::/nonexistent:/usr/sbin/nologin\n";
    groups += std::string(SUITE_USER) + ":x:" + id + ":\n";
  }
  ASSERT_NO_FATAL_FAILURE(test::ReplaceSystemFile("/etc/passwd", users));
  ASSERT_NO_FATAL_FAILURE(test::ReplaceSystemFile("/etc/group", groups));
  ASSERT_NO_FATAL_FAILURE(test::ReplaceSystemFile(
      "/etc/nsswitch.conf",
      "passwd: files\ngroup: files\nshadow: files\nhosts: files\n"
      "services: files\nprotocols: files\n"));
}

// The command line that runs `row` behind `before` (a command and its
// options, which end with "--").
std::vector<std::string> Behind(std::vector<std::string> before,
                                const test::SuiteProgram& row) {
  before.push_back(row.path());
  for (std::string& arg : test::Arguments(row)) before.push_back(arg);
  return before;
}

class GiveUpPrivilegesTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<test::SuiteProgram> {};

// The sets are read while a client is being served: the step lies before the
// first wait, so a program that serves has taken it.
TEST_P(GiveUpPrivilegesTest, HoldsNoPrivilegeWhileItServes) {
  const test::SuiteProgram& row = GetParam();
  Program program(row.path(), {.args = test::Arguments(row)});
  ASSERT_TRUE(program.WaitForOutput(test::StartLines(row))) << program.Output();
  // A TCP client stays connected, so that Brannix's child is there to read.
  test::ScopedFd client;
  ASSERT_NO_FATAL_FAILURE(test::ServeOnce(row, program, &client));
  if (std::string(row.name) == "Brannix") {
    // The child serving this client was forked after the step.
    std::vector<pid_t> children = test::ChildrenOf(program.pid());
    ASSERT_EQ(children.size(), 1u) << program.Output();
    ExpectNoCapability(children[0], "child");
    EXPECT_EQ(test::StatusField(children[0], "CapBnd"),
              test::EMPTY_CAPABILITY_SET);
    ExpectIds(children[0], "child");
  }
  ExpectNoCapability(program.pid(), row.name);
  // Started as root of its namespace it holds CAP_SETPCAP, so it may and
  // does empty the bounding set too.
  EXPECT_EQ(test::StatusField(program.pid(), "CapBnd"),
            test::EMPTY_CAPABILITY_SET);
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
  const test::SuiteProgram& row = GetParam();
  std::vector<std::string> args = {"--bounding-set=-setuid", "--", row.path()};
  for (std::string& arg : test::Arguments(row)) args.push_back(arg);
  Program program(SETPRIV, {.args = args});
  EXPECT_TRUE(test::ExitedWith(program.Wait(), 1)) << program.Errors();
  EXPECT_EQ(program.Output(), test::StartLines(row));
  EXPECT_EQ(program.Errors(), "setresuid(): Operation not permitted\n");
}

// Root with no unprivileged user to become would own root's files and may
// signal root's processes: the program ends once its socket is open, before
// it serves, naming both users it looked for.
TEST_P(GiveUpPrivilegesTest, EndsWithOneLineWhenThereIsNoUserToBecome) {
  SKIP_UNLESS_HOST_ROOT(
      "only a namespace that maps other ids than 0 looks for a user");
  ASSERT_NO_FATAL_FAILURE(UseUserDatabase({"Neither", false, false}));
  const test::SuiteProgram& row = GetParam();
  Program program(row.path(), {.args = test::Arguments(row)});
  EXPECT_TRUE(test::ExitedWith(program.Wait(), 1)) << program.Errors();
  EXPECT_EQ(program.Output(), test::StartLines(row));
  EXPECT_EQ(program.Errors(), "No user " SUITE_USER
                              " or nobody to become: create one, or start "
                              "the program as another user\n");
}

// A user database that cannot be read is not one without the users: with no
// descriptor left for it, root ends with the report of the lookup.
TEST_P(GiveUpPrivilegesTest, EndsWithTheReportWhenTheUserDatabaseIsUnread) {
  SKIP_UNLESS_HOST_ROOT(
      "only a namespace that maps other ids than 0 looks for a user");
  SKIP_UNDER_PREFIX("valgrind", "a descriptor limit too low for valgrind");
  SKIP_UNDER_PREFIX("strace", "a descriptor limit too low for the tracer");
  const test::SuiteProgram& row = GetParam();
  // The standard streams and the program's socket, 3.
  Program program(row.path(),
                  {.args = test::Arguments(row), .descriptor_limit = 4});
  EXPECT_TRUE(test::ExitedWith(program.Wait(), 1)) << program.Errors();
  EXPECT_EQ(program.Output(), test::StartLines(row));
  EXPECT_EQ(program.Errors(), "getpwnam(): Too many open files\n");
}

// Root of a user namespace that maps uid 0 alone (`unshare -r`, as an
// ordinary user makes one) holds nothing beyond the namespace's maker and
// could take no other user: there the program goes on as root, whatever the
// user database holds.
TEST_P(GiveUpPrivilegesTest, GoesOnWithoutAUserWhereOnlyRootIsMapped) {
  ASSERT_NO_FATAL_FAILURE(UseUserDatabase({"Neither", false, false}));
  const test::SuiteProgram& row = GetParam();
  // The network too, so that root of the new namespace may open the socket.
  Program program(
      UNSHARE,
      {.args = Behind({"--user", "--map-root-user", "--net", "--"}, row)});
  ASSERT_TRUE(program.WaitForOutput(test::StartLines(row)))
      << program.Output() << program.Errors();
  // No-new-privileges is the step's last change.
  EXPECT_TRUE(test::PollUntil([&] {
    return test::StatusField(program.pid(), "NoNewPrivs") == "1";
  })) << program.Output()
      << program.Errors();
  ExpectNoCapability(program.pid(), row.name);
  // Uid 0 inside is the test's own uid outside, 0 as well.
  EXPECT_EQ(test::StatusField(program.pid(), "Uid"),
            test::AllFourIds(geteuid()));
  EXPECT_EQ(program.Errors(), "");
  EXPECT_TRUE(program.Running());
}

// The user database is read in a child that answers through a pipe; with no
// pipe to be had (no descriptor left), the program reads it itself, and
// takes the same user.
TEST_P(GiveUpPrivilegesTest, TakesTheSameUserWithNoChildToLookItUpIn) {
  SKIP_UNLESS_HOST_ROOT("only the host's ids map the users to become");
  SKIP_UNDER_PREFIX("valgrind", "its scheduler's lock is a pipe");
  SKIP_UNDER_PREFIX("strace", "the tracer's wrapper, a shell, needs pipes");
  const test::SuiteProgram& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(UseUserDatabase({"OwnUserAndNobody", true, true}));
  Program program(row.path(),
                  {.args = test::Arguments(row), .pipes_refused = true});
  ASSERT_TRUE(program.WaitForOutput(test::StartLines(row)))
      << program.Output() << program.Errors();
  test::ScopedFd client;
  test::ServeOnce(row, program, &client);
  EXPECT_EQ(test::StatusField(program.pid(), "Uid"),
            test::AllFourIds(OWN_USER_ID));
  EXPECT_EQ(test::StatusField(program.pid(), "Gid"),
            test::AllFourIds(OWN_USER_ID));
  EXPECT_EQ(program.Errors(), "");
  EXPECT_TRUE(program.Running());
}

INSTANTIATE_TEST_SUITE_P(Programs, GiveUpPrivilegesTest,
                         ::testing::ValuesIn(ProgramsGivingUp()),
                         test::ProgramName);

// Which user a program started by root becomes, for each user database.
struct BecomesCase {
  UserDatabase database;
  unsigned id;  // its uid and gid
};

void PrintTo(const BecomesCase& row, std::ostream* out) {
  *out << row.database.name;
}

const std::vector<BecomesCase> BECOMES = {
    {{"OwnUserAndNobody", true, true}, OWN_USER_ID},
    {{"OwnUserAlone", true, false}, OWN_USER_ID},
    {{"NobodyAlone", false, true}, NOBODY_ID},
};

class GiveUpPrivilegesUserTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<
          std::tuple<test::SuiteProgram, BecomesCase>> {};

// Started by root with supplementary groups (disk and shadow, which open
// the raw disks and the password hashes), it keeps none of them, and becomes
// the suite's user where the database has it, else nobody.
TEST_P(GiveUpPrivilegesUserTest, TakesTheFirstUserTheSystemHasAndNoGroup) {
  SKIP_UNLESS_HOST_ROOT("only the host's ids map the users to become");
  const auto& [row, becomes] = GetParam();
  ASSERT_NO_FATAL_FAILURE(UseUserDatabase(becomes.database));
  Program program(SETPRIV, {.args = Behind({"--groups=6,42", "--"}, row)});
  ASSERT_TRUE(program.WaitForOutput(test::StartLines(row)))
      << program.Output() << program.Errors();
  test::ScopedFd client;
  test::ServeOnce(row, program, &client);
  EXPECT_EQ(test::StatusField(program.pid(), "Uid"),
            test::AllFourIds(becomes.id));
  EXPECT_EQ(test::StatusField(program.pid(), "Gid"),
            test::AllFourIds(becomes.id));
  EXPECT_EQ(test::StatusField(program.pid(), "Groups"), "");
  ExpectNoCapability(program.pid(), row.name);
  EXPECT_EQ(program.Errors(), "");
  EXPECT_TRUE(program.Running());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, GiveUpPrivilegesUserTest,
    ::testing::Combine(::testing::ValuesIn(ProgramsGivingUp()),
                       ::testing::ValuesIn(BECOMES)),
    [](const auto& name_info) {
      return std::string(std::get<0>(name_info.param).name) + "_" +
             std::get<1>(name_info.param).database.name;
    });

// A command run as nobody, as another daemon or an NFS client's squashed
// user runs: its exit status and what it wrote on its standard error.
test::Captured RunAsNobody(std::vector<std::string> command) {
  std::vector<std::string> words = {SETPRIV, "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "--"};
  words.insert(words.end(), command.begin(), command.end());
  return test::RunCaptured([&] {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  });
}

class GiveUpPrivilegesReachTest
    : public test::NetworkTest,
      public ::testing::WithParamInterface<BecomesCase> {};

// Run as the suite's own user, a server is out of reach of every process of
// nobody's: none can signal it or change its limits (a descriptor limit of 4
// would make Quorvel's next accept() fail and end it). Run as nobody, it is
// within their reach, which shows that the refusal comes from the user.
TEST_P(GiveUpPrivilegesReachTest,
       NobodyCanSignalOrLimitTheServerOnlyWhenItIsNobody) {
  SKIP_UNLESS_HOST_ROOT("only the host's ids map the users to become");
  const BecomesCase& becomes = GetParam();
  ASSERT_NO_FATAL_FAILURE(UseUserDatabase(becomes.database));
  Program quorvel(Quorvel_PATH, {.args = {std::to_string(test::PORT)}});
  ASSERT_TRUE(quorvel.WaitForOutput("Waiting for connection\n"))
      << quorvel.Output() << quorvel.Errors();
  const std::string pid = std::to_string(quorvel.pid());
  const bool within_reach = becomes.id == NOBODY_ID;
  test::Captured signalled = RunAsNobody({KILL, "-0", pid});
  test::Captured limited = RunAsNobody({PRLIMIT, "--pid", pid, "--nofile=4:4"});
  EXPECT_EQ(signalled.exit_code == 0, within_reach) << signalled.err;
  EXPECT_EQ(limited.exit_code == 0, within_reach) << limited.err;
  if (!within_reach) {
    EXPECT_NE(signalled.err.find("Operation not permitted"), std::string::npos)
        << signalled.err;
    EXPECT_NE(limited.err.find("Operation not permitted"), std::string::npos)
        << limited.err;
  }
  EXPECT_TRUE(quorvel.Running());
}

INSTANTIATE_TEST_SUITE_P(UserDatabases, GiveUpPrivilegesReachTest,
                         ::testing::Values(BECOMES[0], BECOMES[2]),
                         [](const auto& name_info) {
                           return std::string(name_info.param.database.name);
                         });

// A copy of Vestrel that holds cap_net_raw in its effective and permitted
// sets, as `setcap cap_net_raw+ep` gives it, in a folder of its own that
// every user may enter; removed at the end of the test.
class CapableCopy {
 public:
  CapableCopy() {
    error_ = folder_.error();
    if (!error_.empty()) return;
    path_ = folder_.Path("Vestrel");
    std::error_code copied;
    std::filesystem::copy_file(Vestrel_PATH, path_, copied);
    if (copied) {
      error_ = "copying Vestrel: " + copied.message();
      return;
    }
    chmod(path_.c_str(), 0755);
    vfs_cap_data capability{};
    capability.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
    capability.data[0].permitted = 1u << CAP_NET_RAW;
    if (setxattr(path_.c_str(), "security.capability", &capability,
                 sizeof capability, 0) == -1)
      error_ = path_ + ": setting cap_net_raw: " + strerror(errno);
  }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  test::ScratchFolder folder_;
  std::string path_;
  std::string error_;
};

class FileCapabilityTest : public test::NetworkTest {
 protected:
  void SetUp() override {
    SKIP_UNDER_PREFIX(
        "valgrind",
        "the binary executed is valgrind's, which gains nothing from the "
        "file capability of the program's copy");
  }
};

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
