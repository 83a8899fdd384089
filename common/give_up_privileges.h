// The start-up step that leaves a program with no more power than it needs to
// serve the socket it has opened.
#pragma once

// Called once the program's socket is open and before its first wait.
// Started by root of the host, or of a user namespace that maps other ids
// than 0, the process becomes the suite's own system user (the build setting
// SUITE_USER) and that user's group, or, where the user database has no such
// user, "nobody" and its group; where it has neither (or this namespace maps
// neither), it prints one line on the standard error naming both and ends
// with status 1, rather than serve as root. Root of a user namespace that
// maps uid 0 alone keeps its user, which holds nothing beyond the
// namespace's maker. Started by root, it keeps no supplementary group, its
// user changed or not (unless the namespace's maker denied setgroups(), which
// leaves the maker's groups fixed). In every case it ends with empty
// effective, permitted, inheritable and ambient capability sets, an empty
// bounding set where it may empty it, and no-new-privileges set, which its
// children inherit. The user database is read in a child process made for
// it (AnswerFromChild), or here where none can be made. Prints nothing and
// returns when all of that is done; any
// failed call is reported with its name and ends the process with status 1,
// so that no program goes on with a privilege it meant to give up.
void GiveUpPrivileges();
