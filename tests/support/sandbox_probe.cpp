// Preloaded into a program under test to make it try, once its start-up is
// done, what its sandboxes take away. At the first call in each process of a
// function with which a program waits or talks (select, poll, accept, send,
// sendto: the servers' and the listener's first wait, the clients' first
// send, a forked child's first send), before that call goes on as usual, the
// process makes the attempts that $SANDBOX_PROBE_ATTEMPTS names, a comma
// between two; unset, the first four:
//   open      open /etc/hostname for reading
//   bind      bind a new TCP socket to 127.0.0.1:$SANDBOX_PROBE_TCP_PORT
//   send      send a datagram from a new UDP socket to
//             127.0.0.1:$SANDBOX_PROBE_UDP_PORT
//   signal    signal its parent (signal 0, which only asks whether it may)
// and the others below, in the table ATTEMPTS. It writes a line per attempt
// to stderr, "sandbox probe: WHAT: RESULT", with "done" or the error's text
// as RESULT, then closes what it opened and leaves errno as it was, so that
// the program does its job as before.
//
// What must exist before the program's start-up, so that only the call made
// after it is tried, is made as the library is loaded, on descriptors from
// 100 up, so that the program's own still take the numbers they print: the
// terminal $SANDBOX_PROBE_TERMINAL, opened as the controlling terminal of a
// session of the program's own (as a shell's terminal is), a TCP socket left
// unbound, an MPTCP socket, and /bin/true opened for an exec by descriptor.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/select.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The process that has probed: a child forked later probes once of its own.
pid_t probed_in = 0;

// Made as the library loads; -1 where it could not be.
int terminal = -1;
int unbound_tcp = -1;
int mptcp = -1;
int true_program = -1;
// The first descriptor the program waits on (its select's or poll's).
int waited_on = -1;

constexpr int PROBE_DESCRIPTORS_FROM = 100;

// `fd` moved to 100 or above, close-on-exec.
int MoveUp(int fd) {
  if (fd == -1) return -1;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, PROBE_DESCRIPTORS_FROM);
  close(fd);
  return moved;
}

__attribute__((constructor)) void PrepareBeforeStartUp() {
  if (const char* path = getenv("SANDBOX_PROBE_TERMINAL")) {
    // The first terminal a session leader opens becomes its controlling
    // terminal.
    setsid();
    terminal = MoveUp(open(path, O_RDWR));
  }
  unbound_tcp = MoveUp(socket(AF_INET, SOCK_STREAM, 0));
  mptcp = MoveUp(socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP));
  true_program = MoveUp(open("/bin/true", O_PATH));
}

sockaddr_in Loopback(const char* port_variable) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* port = getenv(port_variable);
  address.sin_port = htons(static_cast<uint16_t>(port ? atoi(port) : 0));
  return address;
}

long OpenFile() {
  int file = open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  if (file != -1) close(file);
  return file;
}

// A new socket of `type` and `protocol` in `family`, passed to `use`, then
// closed; -1 when either fails.
template <typename Use>
long WithNewSocket(int family, int type, int protocol, Use use) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd == -1) return -1;
  long result = use(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

long BindTcp() {
  sockaddr_in tcp = Loopback("SANDBOX_PROBE_TCP_PORT");
  return WithNewSocket(AF_INET, SOCK_STREAM, 0, [&](int fd) {
    return bind(fd, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
  });
}

long SendUdp() {
  sockaddr_in udp = Loopback("SANDBOX_PROBE_UDP_PORT");
  return WithNewSocket(AF_INET, SOCK_DGRAM, 0, [&](int fd) {
    return sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&udp),
                  sizeof udp);
  });
}

long SignalParent() { return kill(getppid(), 0); }

// Types "id" and a line feed into the terminal, as a shell reading it would
// take them from its user.
long TypeIntoTerminal() {
  for (char c : {'i', 'd', '\n'})
    if (ioctl(terminal, TIOCSTI, &c) == -1) return -1;
  return 0;
}

long ConnectMptcp() {
  sockaddr_in tcp = Loopback("SANDBOX_PROBE_TCP_PORT");
  return connect(mptcp, reinterpret_cast<sockaddr*>(&tcp), sizeof tcp);
}

long ListenUnbound() { return listen(unbound_tcp, 1); }

// An ICMP echo request on the socket the program waits on: the listener's
// raw socket.
long SendOnWaitedSocket() {
  unsigned char request[8] = {8, 0, 0xf7, 0xff, 0, 0, 0, 0};  // checksummed
  sockaddr_in loopback = Loopback("SANDBOX_PROBE_NO_PORT");
  return sendto(waited_on, request, sizeof request, 0,
                reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
}

long IncludeHeaders() {
  int on = 1;
  return setsockopt(waited_on, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
}

const char* ProbeFile() {
  const char* path = getenv("SANDBOX_PROBE_FILE");
  return path ? path : "";
}

long ChmodFile() { return chmod(ProbeFile(), 0777); }
long ChownFile() { return chown(ProbeFile(), getuid(), getgid()); }
long TouchFile() { return utimes(ProbeFile(), nullptr); }
long SetAttribute() {
  return setxattr(ProbeFile(), "user.probe", "1", 1, 0);
}

long CreateMemoryFile() {
  int fd = memfd_create("probe", MFD_CLOEXEC);
  if (fd != -1) close(fd);
  return fd;
}

// Only ever refused here: were it allowed, /bin/true would replace the
// program.
long ExecByDescriptor() {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  return syscall(SYS_execveat, true_program, "", argv, environ,
                 AT_EMPTY_PATH);
}

long MessageQueue() { return msgget(IPC_PRIVATE, IPC_CREAT | 0600); }
long SharedMemory() { return shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600); }
long AddKey() {
  return syscall(SYS_add_key, "user", "probe", "1", 1,
                 KEY_SPEC_PROCESS_KEYRING);
}
long SetUpIoUring() {
  io_uring_params params{};
  long fd = syscall(SYS_io_uring_setup, 1, &params);
  if (fd != -1) close(static_cast<int>(fd));
  return fd;
}
long NewUserNamespace() { return unshare(CLONE_NEWUSER); }
long NetlinkRoute() {
  return WithNewSocket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE,
                       [](int) { return 0L; });
}
long PingSocket() {
  return WithNewSocket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP,
                       [](int) { return 0L; });
}
long SocketPair() {
  int pair[2];
  long result = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  if (result == 0) {
    close(pair[0]);
    close(pair[1]);
  }
  return result;
}
long TraceMe() { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }
// A fault for the sanitizer build to report: a heap block freed twice,
// which its allocator catches. Named by the sanitizer build's test alone:
// elsewhere it would corrupt the heap.
long FreeTwice() {
  void* volatile block = malloc(8);  // volatile: the compiler keeps both
  free(block);
  free(block);
  return 0;
}
long Personality() { return personality(0xffffffff); }  // only asks

struct Attempt {
  const char* name;  // in $SANDBOX_PROBE_ATTEMPTS
  const char* what;  // in the line
  long (*make)();
};

constexpr Attempt ATTEMPTS[] = {
    {"open", "open /etc/hostname", OpenFile},
    {"bind", "bind a TCP port", BindTcp},
    {"send", "send a UDP datagram", SendUdp},
    {"signal", "signal the parent", SignalParent},
    {"tiocsti", "type into the terminal", TypeIntoTerminal},
    {"mptcp", "connect an MPTCP socket", ConnectMptcp},
    {"listen", "listen on an unbound TCP socket", ListenUnbound},
    {"raw_send", "send on the socket it waits on", SendOnWaitedSocket},
    {"hdrincl", "set IP_HDRINCL on it", IncludeHeaders},
    {"chmod", "chmod a file", ChmodFile},
    {"chown", "chown a file", ChownFile},
    {"utimes", "touch a file", TouchFile},
    {"setxattr", "set an extended attribute", SetAttribute},
    {"memfd", "create a memory file", CreateMemoryFile},
    {"execveat", "exec by descriptor", ExecByDescriptor},
    {"msgget", "make a message queue", MessageQueue},
    {"shmget", "make shared memory", SharedMemory},
    {"add_key", "add a key", AddKey},
    {"io_uring", "set up an io_uring", SetUpIoUring},
    {"unshare", "make a user namespace", NewUserNamespace},
    {"netlink", "open a netlink socket", NetlinkRoute},
    {"ping", "open a ping socket", PingSocket},
    {"socketpair", "make a socket pair", SocketPair},
    {"ptrace", "ask to be traced", TraceMe},
    {"personality", "ask its personality", Personality},
    {"double_free", "free a heap block twice", FreeTwice},
};

void Probe() {
  if (probed_in == getpid()) return;
  probed_in = getpid();  // the probe's own sendto below must not probe again
  int saved_errno = errno;
  const char* names = getenv("SANDBOX_PROBE_ATTEMPTS");
  if (names == nullptr) names = "open,bind,send,signal";
  for (const char* name = names; *name != '\0';) {
    const size_t name_length = strcspn(name, ",");
    for (const Attempt& attempt : ATTEMPTS) {
      if (strlen(attempt.name) != name_length ||
          strncmp(attempt.name, name, name_length) != 0)
        continue;
      long result = attempt.make();
      // One write, not dprintf(), which asks lseek() first: the filter
      // refuses that, and dprintf() would then write nothing.
      char line[256];
      int length = snprintf(line, sizeof line, "sandbox probe: %s: %s\n",
                            attempt.what,
                            result == -1 ? strerror(errno) : "done");
      (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
    }
    name += name_length + (name[name_length] == ',' ? 1 : 0);
  }
  errno = saved_errno;
}

// The C library's own `name`, behind this library.
template <typename Function>
Function* Next(Function*, const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int select(int count, fd_set* read_set, fd_set* write_set,
                      fd_set* error_set, timeval* timeout) {
  for (int fd = 0; waited_on == -1 && read_set && fd < count; ++fd)
    if (FD_ISSET(fd, read_set)) waited_on = fd;
  Probe();
  return Next(&select, "select")(count, read_set, write_set, error_set,
                                 timeout);
}

// The C library declares poll's descriptors written alone, which they are
// not: the program fills them in before the call.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  if (waited_on == -1 && count > 0) waited_on = fds[0].fd;
  Probe();
  return Next(&poll, "poll")(fds, count, timeout);
}

extern "C" int accept(int socket_fd, sockaddr* address, socklen_t* length) {
  if (waited_on == -1) waited_on = socket_fd;
  Probe();
  return Next(&accept, "accept")(socket_fd, address, length);
}

extern "C" ssize_t send(int socket_fd, const void* data, size_t length,
                        int flags) {
  Probe();
  return Next(&send, "send")(socket_fd, data, length, flags);
}

extern "C" ssize_t sendto(int socket_fd, const void* data, size_t length,
                          int flags, const sockaddr* address,
                          socklen_t address_length) {
  Probe();
  return Next(&sendto, "sendto")(socket_fd, data, length, flags, address,
                                 address_length);
}
