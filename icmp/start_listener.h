// The ICMP listener's start-up (common/start_up.h gives the order).
#pragma once

#include "common/system_call_filter.h"

#include <span>

// Occupies closed standard descriptors, prints the banner with `title`,
// opens the raw ICMP socket and says its number, gives up privileges and
// enters the sandboxes, where the filter allows `allowed` beyond the calls
// of every program. Returns the socket. A socket that cannot be opened is
// reported as "ICMP socket()" and ends the process with 1; one that select()
// could not watch ends it with 1 silently, as a failed wait does; the
// privilege drop ends it as GiveUpPrivileges says.
int StartListener(const char* title, std::span<const AllowedCall> allowed);
