// Every unit the package ships, started by a real systemd: a Debian 12
// container booted with systemd as PID 1, in a private network of its own,
// with the package (tools/build-package) installed in it by dpkg. A
// server's service is started both ways: alone (its socket unit first) and
// by the first client of its socket unit.
//
// The Debian root is made once by debootstrap and kept in the build folder
// (tests/systemd/debian-12); each unit's case boots a fresh overlay of it,
// so that no case sees what another left and the kept root stays clean.
// Root only: debootstrap, systemd-nspawn and nsenter need the host's root.
//
// How long a run takes, measured on 15 cores: 19 s with the root kept (the
// package built by dpkg-buildpackage, about 6 s; 13 cases, a container
// booted, the package installed and powered off in under a second each);
// 51 s when the root is made first (debootstrap, 32 s, 241 MB).
#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixed_lines.h"
#include "tests/support/icmp_packets.h"
#include "tests/support/isolation.h"
#include "tests/support/lines.h"
#include "tests/support/network.h"
#include "tests/support/proc_census.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using test::ScopedFd;

// What debootstrap puts in the root besides its minimal base: systemd as
// init, the bus systemctl talks over, the services database, setcap and
// getcap. The package's own Depends are added to these.
const std::vector<std::string> IMAGE_PACKAGES = {
    "systemd", "systemd-sysv", "dbus", "netbase", "libcap2-bin"};
constexpr const char* MIRROR = "http://deb.debian.org/debian";

struct Ran {
  int status;          // the exit status; 128 + the signal that ended it
  std::string output;  // stdout and stderr together
};

// Runs `command` with stdin on /dev/null, ending it (timeout(1)) when it
// has not ended after `seconds`.
Ran Run(const std::vector<std::string>& command, int seconds = 60) {
  std::vector<std::string> bounded = {"timeout", "-k", "5",
                                      std::to_string(seconds)};
  bounded.insert(bounded.end(), command.begin(), command.end());
  int output[2];
  if (pipe2(output, O_CLOEXEC) == -1) return {-1, strerror(errno)};
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(output[1], 1);
    dup2(output[1], 2);
    std::vector<char*> argv;
    for (const std::string& word : bounded)
      argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(output[1]);
  Ran ran{-1, ""};
  char chunk[4096];
  for (ssize_t n; (n = read(output[0], chunk, sizeof chunk)) != 0;) {
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) break;
    ran.output.append(chunk, static_cast<size_t>(n));
  }
  close(output[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status)
                                 : 128 + WTERMSIG(status);
  return ran;
}

std::string Describe(const std::vector<std::string>& command, const Ran& ran) {
  std::string text;
  for (const std::string& word : command) text += word + " ";
  return text + "ended with " + std::to_string(ran.status) + ":\n" +
         ran.output;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string LastLine(const std::string& text) {
  std::vector<std::string> lines = test::SplitLines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines.empty() ? "" : lines.back();
}

// The package, built by tools/build-package into the build folder; its path,
// or "" with the reason in `error`.
std::string BuildPackage(std::string* error) {
  std::vector<std::string> command = {SOURCE_DIR "/tools/build-package",
                                      PACKAGE_DIR};
  Ran ran = Run(command, 1200);
  std::string deb = LastLine(ran.output);
  if (ran.status != 0 || !deb.ends_with(".deb") ||
      !std::filesystem::exists(deb)) {
    *error = Describe(command, ran);
    return "";
  }
  return deb;
}

// The packages named by a Depends field, the first of each set of
// alternatives, without versions or architecture qualifiers.
std::vector<std::string> DependedOn(const std::string& field) {
  std::vector<std::string> packages;
  std::stringstream entries(field);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::string name = entry.substr(0, entry.find_first_of("|(:"));
    name.erase(0, name.find_first_not_of(" \n\t"));
    name.erase(name.find_last_not_of(" \n\t") + 1);
    if (!name.empty()) packages.push_back(name);
  }
  return packages;
}

// The kept Debian root for `deb`: IMAGE_DIR/root, made by debootstrap when
// missing, or when made by another command line (IMAGE_DIR/made-by). It is
// made in a folder beside it and renamed into place once debootstrap has
// succeeded, so that an interrupted one is never taken for a root; a lock
// keeps two runs from making it at once. "" or why it could not be had.
std::string KeepImage(const std::string& deb) {
  Ran depends = Run({"dpkg-deb", "-f", deb, "Depends"});
  if (depends.status != 0) return "dpkg-deb -f: " + depends.output;
  std::vector<std::string> packages = IMAGE_PACKAGES;
  for (const std::string& package : DependedOn(depends.output))
    if (std::find(packages.begin(), packages.end(), package) == packages.end())
      packages.push_back(package);
  std::string include;
  for (const std::string& package : packages)
    include += (include.empty() ? "" : ",") + package;
  const std::string image = IMAGE_DIR;
  const std::string partial = image + ".partial";
  std::vector<std::string> command = {
      "debootstrap", "--variant=minbase", "--include=" + include, "bookworm",
      partial + "/root", MIRROR};
  std::string made_by;
  for (const std::string& word : command) made_by += word + "\n";

  ScopedFd lock(open((image + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                     0644));
  if (lock.get() == -1 || flock(lock.get(), LOCK_EX) == -1)
    return std::string("lock: ") + strerror(errno);
  if (ReadFile(image + "/made-by") == made_by) return "";
  std::error_code ignored;
  std::filesystem::remove_all(partial, ignored);
  std::filesystem::create_directories(partial, ignored);
  Ran made = Run(command, 900);
  if (made.status != 0) return Describe(command, made);
  std::ofstream(partial + "/made-by") << made_by;
  std::filesystem::remove_all(image, ignored);
  std::filesystem::rename(partial, image, ignored);
  if (ignored) return "rename " + partial + ": " + ignored.message();
  return "";
}

// The package and the root, had once for the whole run; "" or why not.
struct Prepared {
  std::string deb;
  std::string error;
};
const Prepared& Prepare() {
  static const Prepared prepared = [] {
    Prepared made;
    made.deb = BuildPackage(&made.error);
    if (made.error.empty()) made.error = KeepImage(made.deb);
    return made;
  }();
  return prepared;
}

// A container booted from an overlay of the kept root, the package
// installed; powered off, and every process of it reaped, when it goes.
class Container {
 public:
  // Boots it; error() says why when it did not come up.
  explicit Container(const std::string& deb) {
    if (!scratch_.error().empty()) {
      error_ = scratch_.error();
      return;
    }
    console_ = scratch_.Path("console");
    std::vector<std::string> nspawn = {
        "systemd-nspawn", "-D", scratch_.Path("root"), "--boot",
        "--register=no", "--keep-unit", "--private-network",
        // A name of its own, since other containers may run beside it.
        "--machine=suite-units-" + std::to_string(getpid()),
        "--bind-ro=" + deb + ":/root/echo-suite.deb"};
    nspawn_ = Boot(nspawn);
    if (nspawn_ == -1) {
      error_ = std::string("fork: ") + strerror(errno);
      return;
    }
    // Its PID 1 is a child of systemd-nspawn, numbered 1 in the container's
    // pid namespace (the last number of NSpid). Judged by that number, not by
    // the namespace alone: a child that nspawn makes on the way may stand
    // in the new namespace for a moment, and end.
    if (!test::PollUntil(
            [&] {
              for (pid_t child : test::ChildrenOf(nspawn_))
                if (test::StatusField(child, "NSpid").ends_with("\t1")) {
                  init_ = child;
                  return true;
                }
              return false;
            },
            30s)) {
      error_ = "no container started:\n" + Console();
      return;
    }
    // --wait: until the boot is done; it fails until systemd listens.
    Ran state;
    test::PollUntil(
        [&] {
          state = In({"systemctl", "is-system-running", "--wait"});
          return state.output == "running\n" || state.output == "degraded\n";
        },
        60s);
    if (state.output != "running\n" && state.output != "degraded\n") {
      error_ = "not booted: " + state.output + "\n" + Console();
      return;
    }
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"dpkg", "-i", "/root/echo-suite.deb"},
          std::vector<std::string>{"systemctl", "daemon-reload"}}) {
      Ran ran = In(step);
      if (ran.status != 0) {
        error_ = Describe(step, ran);
        return;
      }
    }
  }

  ~Container() {
    if (nspawn_ == -1) return;
    if (init_ != 0) In({"systemctl", "poweroff"}, 30);
    auto reaped = [&] { return waitpid(nspawn_, nullptr, WNOHANG) == nspawn_; };
    if (!test::PollUntil(reaped, 30s)) {
      ADD_FAILURE() << "the container did not power off: " << Console();
      if (init_ != 0) kill(init_, SIGKILL);  // and with it its pid namespace
      kill(nspawn_, SIGKILL);
      waitpid(nspawn_, nullptr, 0);
    }
  }

  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::string& error() const { return error_; }

  // Runs `command` inside the container, in all of its namespaces.
  Ran In(const std::vector<std::string>& command, int seconds = 60) const {
    std::vector<std::string> entered = {"nsenter", "-t",
                                        std::to_string(init_), "-a"};
    entered.insert(entered.end(), command.begin(), command.end());
    return Run(entered, seconds);
  }

  // The path of the container's `path` as seen from the host.
  std::string Path(const std::string& path) const {
    return "/proc/" + std::to_string(init_) + "/root" + path;
  }

  // The container's network namespace, entered by the calling thread while
  // the object lives: sockets made then belong to the container's network
  // and stay in it.
  class Network {
   public:
    explicit Network(pid_t init)
        : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
      ScopedFd container(open(("/proc/" + std::to_string(init) + "/ns/net")
                                  .c_str(),
                              O_RDONLY | O_CLOEXEC));
      entered_ = setns(container.get(), CLONE_NEWNET) == 0;
    }
    ~Network() { setns(home_.get(), CLONE_NEWNET); }
    bool entered() const { return entered_; }

   private:
    ScopedFd home_;
    bool entered_ = false;
  };
  pid_t init() const { return init_; }

 private:
  // The end of what the container wrote on its console.
  std::string Console() const {
    std::vector<std::string> lines = test::SplitLines(ReadFile(console_));
    if (lines.size() > 30) lines.erase(lines.begin(), lines.end() - 30);
    std::string text = "console (last lines):\n";
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

  // Starts systemd-nspawn on an overlay of the kept root, in a mount
  // namespace of its own, so that the overlay goes when it ends. Its console
  // goes to console_.
  pid_t Boot(const std::vector<std::string>& nspawn) {
    const std::string tmpfs = scratch_.Path("tmpfs");
    const std::string root = scratch_.Path("root");
    mkdir(tmpfs.c_str(), 0755);
    mkdir(root.c_str(), 0755);
    const std::string options = "lowerdir=" IMAGE_DIR "/root,upperdir=" +
                                tmpfs + "/upper,workdir=" + tmpfs + "/work";
    fflush(nullptr);
    pid_t child = fork();
    if (child != 0) return child;
    int console = open(console_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(console, 1);
    dup2(console, 2);
    if (unshare(CLONE_NEWNS) == -1 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
        mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "mode=0755") == -1 ||
        mkdir((tmpfs + "/upper").c_str(), 0755) == -1 ||
        mkdir((tmpfs + "/work").c_str(), 0755) == -1 ||
        mount("overlay", root.c_str(), "overlay", 0, options.c_str()) == -1) {
      perror("overlay of the kept root");
      _exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& word : nspawn)
      argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    perror("systemd-nspawn");
    _exit(127);
  }

  test::ScratchFolder scratch_;
  std::string console_;
  std::string error_;
  pid_t nspawn_ = -1;
  pid_t init_ = 0;
};

// What a unit serves, and so what the test exchanges with it.
enum class Served { TCP_ECHO, UDP_ECHO, ICMP_REPORT };

// What the test learnt while the unit ran, from which the lines that the
// program printed follow.
struct Seen {
  pid_t main = 0;   // the main process, as the container numbers it
  pid_t child = 0;  // Brannix's child for the client, else 0
  uint16_t client_port = 0;
};

// The lines a program prints, by process: Brannix begins those of its own
// with "[pid] " (test::SplitPrefix), 0 stands for every other line.
using Printed = std::map<pid_t, std::string>;

struct UnitCase {
  const char* unit;
  const char* program;
  Served served;
  // The one capability the unit grants, or NO_CAPABILITY: a server's port
  // comes bound from its socket unit (Mossek@7.socket), which starts it.
  int capability;
  bool forks;      // a child for each client
  // Its ExecStartPre= refuses a binary with a file capability.
  bool refuses_file_capability;
  // Part of the line printed once start-up is done, and once the exchange
  // is done (for a TCP server, once its client has gone).
  const char* started;
  const char* exchanged;
  // Everything printed from the start to the end of the exchange.
  std::function<Printed(const Seen&)> printed;
};

constexpr uint16_t PORT = 7;  // the units' instance
constexpr int NO_CAPABILITY = -1;

std::string Line(pid_t pid, const std::string& text) {
  return "[" + std::to_string(pid) + "] " + text + "\n";
}

const std::vector<UnitCase> UNITS = {
    {"Mossek@7", "Mossek", Served::TCP_ECHO, NO_CAPABILITY, false, true,
     "Using port number 7", "The client broke the connection",
     [](const Seen& seen) {
       return Printed{{0, test::MOSSEK_BANNER + test::SocketLine("TCP", 3) +
                              test::PortLine(PORT) +
                              test::AcceptedLine(4, seen.client_port) +
                              "Received 6 bytes\n"
                              "The client broke the connection\n"}};
     }},
    {"Quorvel@7", "Quorvel", Served::TCP_ECHO, NO_CAPABILITY, false,
     true, "Waiting for connection",
     "TCP socket 4: The client broke the connection",
     [](const Seen& seen) {
       return Printed{{0, test::QUORVEL_BANNER + test::SocketLine("TCP", 3) +
                              test::PortLine(PORT) +
                              "Waiting for connection\n" +
                              test::AcceptedLine(4, seen.client_port) +
                              "Waiting for connection or incoming data\n"
                              "TCP socket 4: received 6 bytes\n"
                              "Waiting for connection or incoming data\n"
                              "TCP socket 4: The client broke the connection\n"
                              "Waiting for connection\n"}};
     }},
    {"Brannix@7", "Brannix", Served::TCP_ECHO, NO_CAPABILITY, true,
     false, "] Waiting for connection", "] The client broke the connection",
     [](const Seen& seen) {
       const pid_t parent = seen.main;
       const pid_t child = seen.child;
       return Printed{
           {0, test::BRANNIX_BANNER + test::SocketLine("TCP", 3) +
                   test::PortLine(PORT)},
           {parent,
            Line(parent, "Waiting for connection") +
                "[" + std::to_string(parent) + "] " +
                test::AcceptedLine(4, seen.client_port) +
                Line(parent, "Forking...") +
                Line(parent, "Created child process with PID=" +
                                 std::to_string(child)) +
                Line(parent, "Waiting for connection")},
           {child, Line(child, "This is the child process working with "
                               "socket 4") +
                       Line(child, "Received 6 bytes") +
                       Line(child, "The client broke the connection")}};
     }},
    {"Saldrin@7", "Saldrin", Served::UDP_ECHO, NO_CAPABILITY, false,
     true, "Waiting for incoming data",
     "Received a UDP echo request from 127.0.0.1 port",
     [](const Seen& seen) {
       return Printed{{0, test::SALDRIN_BANNER + test::SocketLine("UDP", 3) +
                              test::PortLine(PORT) +
                              "Waiting for incoming data\n"
                              "Received a UDP echo request from 127.0.0.1 "
                              "port " +
                              std::to_string(seen.client_port) +
                              "\n"
                              "Waiting for incoming data\n"}};
     }},
    {"Vestrel", "Vestrel", Served::ICMP_REPORT, CAP_NET_RAW, false, true,
     "ICMP socket assigned is 3", "  echo reply",
     [](const Seen&) {
       return Printed{{0, test::VESTREL_BANNER + test::SocketLine("ICMP", 3) +
                              "Received 84 bytes from 127.0.0.1. ICMP type 8, "
                              "code 0\n"
                              "  echo request\n"
                              "Received 84 bytes from 127.0.0.1. ICMP type 0, "
                              "code 0\n"
                              "  echo reply\n"}};
     }},
};

// `text` as the journal keeps it: journald drops empty lines.
std::vector<std::string> Journaled(const std::string& text) {
  std::vector<std::string> lines;
  for (std::string& line : test::SplitLines(text))
    if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

class UnitTest : public ::testing::TestWithParam<UnitCase> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_HOST_ROOT(
        "debootstrap, systemd-nspawn and nsenter need the host's root");
    const Prepared& prepared = Prepare();
    ASSERT_TRUE(prepared.error.empty()) << prepared.error;
    container_.emplace(prepared.deb);
    ASSERT_TRUE(container_->error().empty()) << container_->error();
  }

  std::string Unit() const { return std::string(GetParam().unit) + ".service"; }
  std::string SocketUnit() const {
    return std::string(GetParam().unit) + ".socket";
  }

  // A property of the unit (systemctl show), its value alone.
  std::string Property(const char* name) { return Property(name, Unit()); }
  std::string Property(const char* name, const std::string& unit) {
    Ran ran = container_->In({"systemctl", "show", "--value", "-p", name,
                              unit});
    return ran.output.substr(0, ran.output.find('\n'));
  }

  // systemctl `verb` for the unit; its exit status, with the output in
  // `output` if asked.
  int Systemctl(const char* verb, std::string* output = nullptr) {
    return Systemctl(verb, Unit(), output);
  }
  int Systemctl(const char* verb, const std::string& unit,
                std::string* output = nullptr) {
    Ran ran = container_->In({"systemctl", verb, unit});
    if (output != nullptr) *output = ran.output;
    return ran.status;
  }

  // What the unit's processes of its latest start wrote to the journal.
  std::string Journal() {
    return container_
        ->In({"journalctl", "-o", "cat",
              "_SYSTEMD_INVOCATION_ID=" + Property("InvocationID")})
        .output;
  }

  // What systemd says of the unit, its latest journal lines among them: for
  // a failure's message.
  std::string Status() { return Status(Unit()); }
  std::string Status(const std::string& unit) {
    return container_
        ->In({"systemctl", "status", "--no-pager", "--full", "--lines=30",
              unit})
        .output;
  }

  // True once a line of the journal holds `part`.
  bool Logged(const std::string& part, test::Duration timeout = 10s) {
    return test::PollUntil(
        [&] {
          for (const std::string& line : test::SplitLines(Journal()))
            if (line.find(part) != std::string::npos) return true;
          return false;
        },
        timeout);
  }

  // The processes (as the container numbers them) whose cgroup is
  // `cgroup`: what belongs to the unit, under either cgroup hierarchy.
  std::vector<pid_t> ProcessesIn(const std::string& cgroup) {
    std::vector<pid_t> processes;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(container_->Path("/proc"), error)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      for (const std::string& line :
           test::SplitLines(ReadFile(entry.path().string() + "/cgroup")))
        // The path is the host's (its cgroup namespace is the reader's),
        // which ends with the container's.
        if (line.ends_with(cgroup)) {
          processes.push_back(std::stoi(name));
          break;
        }
    }
    return processes;
  }

  // The lines of /proc/<pid>/status about what the process may do.
  std::string Rights(pid_t pid) {
    std::string rights;
    for (const std::string& line : test::SplitLines(
             ReadFile(container_->Path("/proc/" + std::to_string(pid) +
                                       "/status"))))
      for (const char* field : {"Uid:", "Cap", "NoNewPrivs:", "Seccomp:"})
        if (line.starts_with(field)) rights += line + "\n";
    return rights;
  }

  // The process holds what a unit's process may hold once its start-up is
  // done: a dynamic user, no capability, no way to gain one, the filter.
  void ExpectGaveUpEverything(pid_t pid, const char* who) {
    auto field = [&](const std::string& name) {
      for (const std::string& line : test::SplitLines(Rights(pid)))
        if (line.starts_with(name + ":")) {
          std::string value = line.substr(name.size() + 1);
          return value.substr(value.find_first_not_of(" \t"));
        }
      return std::string();
    };
    const std::string empty = test::EMPTY_CAPABILITY_SET;
    // The program drops its capabilities itself, just after its socket is
    // open: wait for that rather than for a line.
    test::PollUntil([&] { return field("CapPrm") == empty; });
    const std::string rights = Rights(pid);
    SCOPED_TRACE(std::string(who) + " " + std::to_string(pid) + ":\n" +
                 rights);
    std::string uid = field("Uid");
    uid = uid.substr(0, uid.find_first_of(" \t"));
    EXPECT_NE(uid, "");
    EXPECT_NE(uid, "0");
    EXPECT_NE(uid, "65534");  // nobody
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(field(set), empty) << set;
    // The bounding set stays the unit's: lowering it takes CAP_SETPCAP,
    // which the process never holds, and NoNewPrivs keeps an exec from
    // raising the other sets from it. It holds at most the one capability,
    // and none where the unit grants none.
    const unsigned long long bounding = std::stoull(field("CapBnd"), nullptr,
                                                    16);
    const unsigned long long granted =
        GetParam().capability == NO_CAPABILITY
            ? 0
            : 1ULL << GetParam().capability;
    EXPECT_EQ(bounding & ~granted, 0u);
    EXPECT_EQ(field("NoNewPrivs"), "1");
    EXPECT_EQ(field("Seccomp"), "2");
  }

  // A socket of the kind the unit serves, in the container's network.
  ScopedFd ClientSocket() {
    Container::Network network(container_->init());
    EXPECT_TRUE(network.entered()) << strerror(errno);
    switch (GetParam().served) {
      case Served::TCP_ECHO:
        return test::ConnectTcp(PORT);
      case Served::UDP_ECHO:
        return test::BindUdp();
      case Served::ICMP_REPORT:
        break;
    }
    return ScopedFd();
  }

  std::optional<Container> container_;
};

TEST_P(UnitTest, StartsServesLogsEachLineAndStopsClean) {
  const UnitCase& unit = GetParam();
  SCOPED_TRACE(unit.unit);
  std::string output;
  ASSERT_EQ(Systemctl("start", &output), 0) << output << Status();
  ASSERT_TRUE(Logged(unit.started)) << Status();
  Seen seen;
  seen.main = std::stoi(Property("MainPID"));
  const std::string cgroup = Property("ControlGroup");
  ASSERT_NE(seen.main, 0);
  EXPECT_EQ(ProcessesIn(cgroup), std::vector<pid_t>{seen.main}) << cgroup;
  ExpectGaveUpEverything(seen.main, "main process");

  const std::string sent = "hello\n";
  ScopedFd client = ClientSocket();
  switch (unit.served) {
    case Served::TCP_ECHO: {
      ASSERT_NE(client.get(), -1);
      seen.client_port = test::LocalPort(client.get());
      ASSERT_TRUE(test::SendBytes(client.get(), sent));
      EXPECT_EQ(test::ReceiveBytes(client.get(), sent.size()), sent);
      if (unit.forks) {
        std::vector<pid_t> processes;
        test::PollUntil([&] {
          processes = ProcessesIn(cgroup);
          return processes.size() == 2;
        });
        ASSERT_EQ(processes.size(), 2u) << Status();
        seen.child = processes[0] == seen.main ? processes[1] : processes[0];
        ExpectGaveUpEverything(seen.child, "child for the client");
      }
      client = ScopedFd();
      break;
    }
    case Served::UDP_ECHO:
      seen.client_port = test::LocalPort(client.get());
      ASSERT_TRUE(test::SendDatagram(client.get(), PORT, sent));
      EXPECT_EQ(test::ReceiveDatagram(client.get()), sent);
      break;
    case Served::ICMP_REPORT: {
      Container::Network network(container_->init());
      ASSERT_EQ(test::SendIcmpToLoopback(test::IcmpMessage(8, 0, 64)), "");
      break;
    }
  }
  // Each line is in the journal as soon as it is printed, while the
  // service still runs.
  EXPECT_TRUE(Logged(unit.exchanged)) << Status();
  if (unit.forks) {
    EXPECT_TRUE(
        test::PollUntil([&] { return ProcessesIn(cgroup).size() == 1; }))
        << "the child for the client is still there";
  }
  EXPECT_EQ(Property("ActiveState"), "active") << Status();

  // In order and whole, process by process, once all are there.
  std::map<pid_t, std::vector<std::string>> expected;
  size_t expected_count = 0;
  for (const auto& [pid, text] : unit.printed(seen)) {
    expected[pid] = Journaled(text);
    expected_count += expected[pid].size();
  }
  std::string journal;
  test::PollUntil([&] {
    journal = Journal();
    return Journaled(journal).size() >= expected_count;
  });
  std::map<pid_t, std::vector<std::string>> logged;
  for (const std::string& line : test::SplitLines(journal))
    logged[test::SplitPrefix(line).pid].push_back(line);
  for (const auto& [pid, lines] : expected)
    EXPECT_EQ(Joined(logged[pid]), Joined(lines)) << "process " << pid;
  EXPECT_EQ(logged.size(), expected.size()) << journal;

  ASSERT_EQ(Systemctl("stop", &output), 0) << output;
  EXPECT_EQ(ProcessesIn(cgroup), std::vector<pid_t>{}) << cgroup;
  // A server's service, started alone, started its socket unit first, which
  // holds the port until it is stopped too.
  if (unit.capability == NO_CAPABILITY) {
    ASSERT_EQ(Systemctl("stop", SocketUnit(), &output), 0) << output;
  }
  if (unit.served != Served::ICMP_REPORT) {
    Container::Network network(container_->init());
    ScopedFd reused = unit.served == Served::TCP_ECHO ? test::ListenTcp(PORT)
                                                      : test::BindUdp(PORT);
    EXPECT_NE(reused.get(), -1) << "port " << PORT << " still taken";
  }
}

// The rows of UNITS that `keep` holds for.
std::vector<UnitCase> UnitsWhere(bool (*keep)(const UnitCase&)) {
  std::vector<UnitCase> kept;
  for (const UnitCase& unit : UNITS)
    if (keep(unit)) kept.push_back(unit);
  return kept;
}

// A row shown by its unit's name in GoogleTest's messages.
void PrintTo(const UnitCase& unit, std::ostream* out) { *out << unit.unit; }

std::string RowName(const ::testing::TestParamInfo<UnitCase>& row) {
  return row.param.program;
}

INSTANTIATE_TEST_SUITE_P(Packaged, UnitTest, ::testing::ValuesIn(UNITS),
                         RowName);

// The servers, whose port their socket unit binds: Vestrel's raw socket
// takes no port.
class ServerUnitTest : public UnitTest {};

// Started from its socket unit, the service is started by its first client
// alone, serves it, holds no capability in any set, and stopping both
// leaves nothing running and the port free.
TEST_P(ServerUnitTest, StartsAtTheFirstClientOfItsSocketUnit) {
  const UnitCase& unit = GetParam();
  SCOPED_TRACE(unit.unit);
  std::string output;
  ASSERT_EQ(Systemctl("start", SocketUnit(), &output), 0)
      << output << Status(SocketUnit());
  EXPECT_EQ(Property("ActiveState", SocketUnit()), "active");
  EXPECT_EQ(Property("ActiveState"), "inactive") << "started before a client";
  ScopedFd client = ClientSocket();
  const std::string sent = "first\n";
  if (unit.served == Served::TCP_ECHO) {
    ASSERT_NE(client.get(), -1);
    ASSERT_TRUE(test::SendBytes(client.get(), sent));
    EXPECT_EQ(test::ReceiveBytes(client.get(), sent.size()), sent) << Status();
  } else {
    ASSERT_TRUE(test::SendDatagram(client.get(), PORT, sent));
    EXPECT_EQ(test::ReceiveDatagram(client.get()), sent) << Status();
  }
  EXPECT_EQ(Property("ActiveState"), "active") << Status();
  const pid_t main = std::stoi(Property("MainPID"));
  ASSERT_NE(main, 0) << Status();
  ExpectGaveUpEverything(main, "main process");
  const std::string cgroup = Property("ControlGroup");
  client = ScopedFd();
  ASSERT_EQ(Systemctl("stop", SocketUnit(), &output), 0) << output;
  ASSERT_EQ(Systemctl("stop", &output), 0) << output;
  EXPECT_EQ(Property("ActiveState"), "inactive") << Status();
  EXPECT_EQ(ProcessesIn(cgroup), std::vector<pid_t>{}) << cgroup;
  Container::Network network(container_->init());
  ScopedFd reused = unit.served == Served::TCP_ECHO ? test::ListenTcp(PORT)
                                                    : test::BindUdp(PORT);
  EXPECT_NE(reused.get(), -1) << "port " << PORT << " still taken";
}

// A port already taken fails the socket unit, which systemd binds, and the
// service never starts.
TEST_P(ServerUnitTest, ItsSocketUnitFailsWhenThePortIsTaken) {
  const UnitCase& unit = GetParam();
  SCOPED_TRACE(unit.unit);
  ScopedFd taken;
  {
    Container::Network network(container_->init());
    ASSERT_TRUE(network.entered());
    taken = unit.served == Served::TCP_ECHO ? test::ListenTcp(PORT)
                                            : test::BindUdp(PORT);
    ASSERT_NE(taken.get(), -1);
  }
  EXPECT_NE(Systemctl("start"), 0) << Status();
  EXPECT_EQ(Property("ActiveState", SocketUnit()), "failed")
      << Status(SocketUnit());
  EXPECT_NE(Status(SocketUnit()).find("Address already in use"),
            std::string::npos)
      << Status(SocketUnit());
  EXPECT_NE(Property("ActiveState"), "active") << Status();
}

// A failing start of the program itself: told another port than its
// socket's (an administrator's drop-in), it ends with its own line in the
// journal and status 1.
TEST_P(ServerUnitTest, FailsWithTheProgramsMessageWhenToldAnotherPort) {
  const UnitCase& unit = GetParam();
  SCOPED_TRACE(unit.unit);
  const std::string folder =
      container_->Path("/etc/systemd/system/" + Unit() + ".d");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/port.conf")
      << "[Service]\nExecStart=\nExecStart="
      << (unit.refuses_file_capability ? "/usr/bin/stdbuf -oL " : "")
      << "/usr/bin/" << unit.program << " 8\n";
  container_->In({"systemctl", "daemon-reload"});
  Systemctl("start");
  EXPECT_TRUE(test::PollUntil([&] { return Property("ActiveState") == "failed"; },
                              10s))
      << Status();
  EXPECT_TRUE(
      Logged("Port 8 given, but the socket handed over is bound to port 7"))
      << Status();
  EXPECT_EQ(Property("ExecMainStatus"), "1") << Status();
}

INSTANTIATE_TEST_SUITE_P(
    Packaged, ServerUnitTest,
    ::testing::ValuesIn(UnitsWhere(
        [](const UnitCase& unit) { return unit.served != Served::ICMP_REPORT; })),
    RowName);

// The units whose program runs under stdbuf.
class RefusingUnitTest : public UnitTest {};

TEST_P(RefusingUnitTest, RefusesABinaryWithAFileCapability) {
  const UnitCase& unit = GetParam();
  SCOPED_TRACE(unit.unit);
  const std::string binary = std::string("/usr/bin/") + unit.program;
  Ran set = container_->In({"setcap", "cap_net_raw+ep", binary});
  ASSERT_EQ(set.status, 0) << set.output;
  std::string output;
  EXPECT_NE(Systemctl("start", &output), 0) << output;
  EXPECT_EQ(Property("ActiveState"), "failed") << Status();
  const std::string journal = Journal();
  // One line: getcap's answer, then why and how to mend it.
  bool refused = false;
  for (const std::string& line : test::SplitLines(journal))
    refused = refused ||
              (line.starts_with(binary + " cap_net_raw=ep: a file capability") &&
               line.ends_with("(setcap -r " + binary + ")"));
  EXPECT_TRUE(refused) << Status();
  EXPECT_EQ(journal.find("Echo suite " SUITE_VERSION), std::string::npos)
      << "the program started:\n" << journal;
  Ran restored = container_->In({"setcap", "-r", binary});
  EXPECT_EQ(restored.status, 0) << restored.output;
  container_->In({"systemctl", "reset-failed", Unit()});
  EXPECT_EQ(Systemctl("start", &output), 0) << output << Status();
  EXPECT_TRUE(Logged(unit.started)) << Status();
  EXPECT_EQ(Systemctl("stop", &output), 0) << output;
}

INSTANTIATE_TEST_SUITE_P(
    Packaged, RefusingUnitTest,
    ::testing::ValuesIn(UnitsWhere(
        [](const UnitCase& unit) { return unit.refuses_file_capability; })),
    RowName);

}  // namespace
