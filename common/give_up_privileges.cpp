#include "common/give_up_privileges.h"

#include "common/answer_from_child.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The users a program started by root may become, in this order: the suite's
// own system user (a build setting, made by the package), then "nobody", which
// owns no file and runs no process of the system's own but is shared with
// other daemons.
constexpr const char* OWN_USER = SUITE_USER;
constexpr const char* SHARED_USER = "nobody";

// True when `id` lies in one of the ranges of a /proc/self/{uid,gid}_map
// ("inside outside count" a line). A map that cannot be read (no /proc) is
// taken as the whole range: the calls themselves then decide, and a refusal
// ends the program rather than leaving it as root.
static bool IdIsMapped(const char* map_path, unsigned long id) {
  FILE* map = fopen(map_path, "re");
  if (map == nullptr) return true;
  unsigned long inside = 0, outside = 0, count = 0;
  bool mapped = false;
  while (!mapped && fscanf(map, "%lu%lu%lu", &inside, &outside, &count) == 3)
    mapped = id >= inside && id - inside < count;
  fclose(map);
  return mapped;
}

// True in a user namespace whose map holds uid 0 alone, as an ordinary user's
// `unshare -r` makes: root there holds no more than the namespace's maker,
// and no other user could be taken. The host's namespace maps every id.
static bool OnlyRootIsMapped() {
  FILE* map = fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 0, outside = 0, count = 0;
  int ranges = 0;
  bool root_alone = true;
  while (fscanf(map, "%lu%lu%lu", &inside, &outside, &count) == 3) {
    ++ranges;
    root_alone = root_alone && inside == 0 && count == 1;
  }
  fclose(map);
  return ranges == 1 && root_alone;
}

// A user namespace whose creator could map only its own group says "deny"
// here, and setgroups() fails with EPERM inside it: the groups are then the
// creator's, which no process inside can drop.
static bool SetgroupsAllowed() {
  FILE* file = fopen("/proc/self/setgroups", "re");
  if (file == nullptr) return true;  // kernels before 3.19 have no such file
  char word[16] = "";
  bool allowed = fscanf(file, "%15s", word) != 1 || strcmp(word, "deny") != 0;
  fclose(file);
  return allowed;
}

// The user to become: found, none of them, or a user database that could
// not be read (`error` says why).
enum class Lookup { FOUND, NO_USER, FAILED };
struct UserToBecome {
  Lookup result = Lookup::NO_USER;
  int error = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The first of the users above that the user database has, that is not root
// and that this user namespace maps. A database that cannot be read (no
// descriptor left, say) is FAILED, which ends the process rather than pass
// for one without the users.
static UserToBecome FindUser() {
  for (const char* name : std::array{OWN_USER, SHARED_USER}) {
    errno = 0;
    const passwd* user = getpwnam(name);
    // getpwnam(3) lists these as "not found" besides 0.
    if (user == nullptr && errno != 0 && errno != ENOENT && errno != ESRCH &&
        errno != EBADF && errno != EPERM)
      return {Lookup::FAILED, errno};
    if (user != nullptr && user->pw_uid != 0 && user->pw_gid != 0 &&
        IdIsMapped("/proc/self/uid_map", user->pw_uid) &&
        IdIsMapped("/proc/self/gid_map", user->pw_gid))
      return {Lookup::FOUND, 0, user->pw_uid, user->pw_gid};
  }
  return {};
}

static bool WriteUserToBecome(int out, const void*) {
  const UserToBecome user = FindUser();
  return write(out, &user, sizeof user) == sizeof user;
}

// FindUser(), made in a child: the name service keeps what it read and set
// up for the process's life, in the heap and in the C library's own data,
// which the server never reads again and, once its system-call filter is
// in, could not hand back.
static UserToBecome FindUserApart() {
  UserToBecome user;
  if (AnswerFromChild(WriteUserToBecome, nullptr, &user, sizeof user) ==
      sizeof user)
    return user;
  return FindUser();
}

void GiveUpPrivileges() {
  // Root of the host, or of a namespace that maps other ids, changes user;
  // root of a namespace that maps it alone cannot, and needs not.
  const bool started_by_root = geteuid() == 0;
  const bool changes_user = started_by_root && !OnlyRootIsMapped();
  const UserToBecome user =
      changes_user ? FindUserApart() : UserToBecome{};
  if (user.result == Lookup::FAILED) {
    errno = user.error;
    perror("getpwnam()");
    exit(1);
  }
  if (changes_user && user.result == Lookup::NO_USER) {
    // Uid 0 without capabilities still owns root's files and may signal
    // root's processes: rather end, as tcpdump and sshd do without their
    // user.
    fprintf(stderr,
            "No user %s or %s to become: create one, or start the "
            "program as another user\n",
            OWN_USER, SHARED_USER);
    exit(1);
  }

  // The bounding set shrinks only while CAP_SETPCAP is effective, which the
  // user switch and the capset below take away: so it goes first. A process
  // without it (an ordinary user's, a file capability's) keeps the set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, held) == -1) {
    perror("capget()");
    exit(1);
  }
  if (held[CAP_TO_INDEX(CAP_SETPCAP)].effective & CAP_TO_MASK(CAP_SETPCAP)) {
    // The kernel's last capability is the first number it calls invalid.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability) >= 0;
         ++capability) {
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == -1) {
        perror("prctl(PR_CAPBSET_DROP)");
        exit(1);
      }
    }
  }
  // Groups before the user: once the user is not root, it may not change
  // them. Root keeps none, whether or not its user changes (root's groups,
  // such as disk or shadow, open files that no capability guards).
  if (changes_user || (started_by_root && SetgroupsAllowed())) {
    if (setgroups(0, nullptr) == -1) {
      perror("setgroups()");
      exit(1);
    }
  }
  if (user.result == Lookup::FOUND) {
    if (setresgid(user.gid, user.gid, user.gid) == -1) {
      perror("setresgid()");
      exit(1);
    }
    if (setresuid(user.uid, user.uid, user.uid) == -1) {
      perror("setresuid()");
      exit(1);
    }
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == -1) {
    perror("prctl(PR_CAP_AMBIENT)");
    exit(1);
  }
  // The C library wraps no capset(); every set empty, the bounding one aside.
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, none) == -1) {
    perror("capset()");
    exit(1);
  }
  // No later exec can raise them again, by a set-user-id bit or a file
  // capability.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == -1) {
    perror("prctl(PR_SET_NO_NEW_PRIVS)");
    exit(1);
  }
}
