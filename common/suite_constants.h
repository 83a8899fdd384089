// The constant that every program of the suite shares, the ICMP listener
// included.
#pragma once

// Largest read of the TCP servers, the clients' reads and the ICMP listener's
// receive buffer.
inline constexpr int ECHO_BUFFER_SIZE = 1024;
