// The start-up step that leaves a program with no more power than it needs to
// serve the socket it has opened.
#pragma once

// Called once the program's socket is open and before its first wait. Started
// by root, the process becomes the user "nobody" and that user's group, with
// no supplementary groups, when the user database has that user and the
// process's user namespace can take it (both ids mapped, setgroups allowed);
// otherwise it keeps its user id. In every case it ends with empty effective,
// permitted, inheritable and ambient capability sets, an empty bounding set
// where it may empty it, and no-new-privileges set, which its children
// inherit. Prints nothing and returns when all of that is done; any failed
// call is reported with its name and ends the process with status 1, so that
// no program goes on with a privilege it meant to give up.
void GiveUpPrivileges();
