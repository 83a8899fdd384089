#include "common/give_up_privileges.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// The user a program started by root becomes: by custom one that owns no
// file and runs no process of the system's own.
constexpr const char* UNPRIVILEGED_USER = "nobody";

// True when `id` lies in one of the ranges of a /proc/self/{uid,gid}_map
// ("inside outside count" a line). A map that cannot be read (no /proc) is
// taken as the whole range: the calls themselves then decide, and a refusal
// ends the program rather than leaving it as root.
static bool IdIsMapped(const char* map_path, unsigned long id) {
  FILE* map = fopen(map_path, "re");
  if (map == nullptr) return true;
  unsigned long inside = 0, outside = 0, count = 0;
  bool mapped = false;
  while (!mapped && fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3)
    mapped = id >= inside && id - inside < count;
  fclose(map);
  return mapped;
}

// A user namespace whose creator could map only its own group says "deny"
// here, and setgroups() fails with EPERM inside it.
static bool SetgroupsAllowed() {
  FILE* file = fopen("/proc/self/setgroups", "re");
  if (file == nullptr) return true;  // kernels before 3.19 have no such file
  char word[16] = "";
  bool allowed = fscanf(file, "%15s", word) != 1 || strcmp(word, "deny") != 0;
  fclose(file);
  return allowed;
}

// The user to become, or null when the process keeps its user id: it was not
// started by root, the system has no such user, or this user namespace cannot
// take it.
static const passwd* UserToBecome() {
  if (geteuid() != 0) return nullptr;
  const passwd* user = getpwnam(UNPRIVILEGED_USER);
  if (user == nullptr) return nullptr;
  if (!IdIsMapped("/proc/self/uid_map", user->pw_uid) ||
      !IdIsMapped("/proc/self/gid_map", user->pw_gid) || !SetgroupsAllowed())
    return nullptr;
  return user;
}

void GiveUpPrivileges() {
  const passwd* user = UserToBecome();
  const uid_t uid = user != nullptr ? user->pw_uid : 0;
  const gid_t gid = user != nullptr ? user->pw_gid : 0;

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
  if (user != nullptr) {
    // Groups before the user: once the user is not root, it may not change
    // them.
    if (setgroups(0, nullptr) == -1) {
      perror("setgroups()");
      exit(1);
    }
    if (setresgid(gid, gid, gid) == -1) {
      perror("setresgid()");
      exit(1);
    }
    if (setresuid(uid, uid, uid) == -1) {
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
