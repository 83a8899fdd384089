// The system-call filter's step left out, for the benchmark alone: linked
// before the common library, this stands in for common/system_call_filter's,
// so that a server built with it is the same program without its filter,
// and each pair of rows measures what the filter costs.
#include "common/system_call_filter.h"

void EnterSystemCallFilter(std::span<const AllowedCall>) {}
