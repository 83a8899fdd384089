// What a program under test starts with beyond its three standard streams.
#pragma once

#include <unistd.h>

namespace test {

// For StartOptions::in_child: closes every descriptor above stderr. CTest
// hands its log file to each test as descriptor 3 without close-on-exec, and a
// server would otherwise get 4 for its first socket instead of 3.
inline void CloseInheritedDescriptors() { close_range(3, ~0U, 0); }

}  // namespace test
