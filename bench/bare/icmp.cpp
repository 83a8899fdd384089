// Reference loop for the raw ICMP listener: select and recvfrom on a raw
// socket, printing the report line and the one-line description that Vestrel
// prints, and nothing more.
#include <array>
#include <cstdio>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

// The fixed-text types of RFC 792; 3 and 5 take a code text after them.
constexpr std::array<const char*, 19> TYPE_TEXT = {
    "  echo reply\n", nullptr, nullptr, "  unreachable \n",
    "  source quench\n", "  redirect \n", nullptr, nullptr,
    "  echo request\n", "  router advertisement\n", "  router solicitation\n",
    "  time exceeded\n", "  ip header bad\n", "  timestamp request\n",
    "  timestamp reply\n", "  information request\n", "  information reply\n",
    "  address mask request\n", "  address mask reply\n"};

int main() {
  int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (raw == -1) {
    perror("ICMP socket()");
    return 1;
  }
  printf("ICMP socket assigned is %d\n", raw);
  unsigned char buffer[1024];
  for (;;) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(raw, &read_set);
    if (select(raw + 1, &read_set, nullptr, nullptr, nullptr) == -1) return 1;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    ssize_t got = recvfrom(raw, buffer, sizeof buffer, 0,
                           reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (got == -1) {
      perror("recvfrom");
      return 255;
    }
    printf("Received %d bytes from %s. ICMP type %d, code %d\n",
           static_cast<int>(got), inet_ntoa(peer.sin_addr), buffer[20],
           buffer[21]);
    if (buffer[20] < TYPE_TEXT.size() && TYPE_TEXT[buffer[20]] != nullptr)
      fputs(TYPE_TEXT[buffer[20]], stdout);
  }
}
