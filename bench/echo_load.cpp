// Load generator of the echo benchmark: plain TCP and UDP echo, every echoed
// byte checked against a pattern of its own connection or datagram slot.
//
//   echo_load MODE HOST PORT [key=value ...]
//
// Modes: rtt, stream, connect, hold (TCP); udp (window=1 gives round trips).
// Every mode but hold runs `clients` threads at once from a common start.
// Keys: clients, count, size, bytes, window, timeout_ms, seconds (time limit
// of the whole run), hold_seconds. Prints one line of key=value figures; the
// status is 1 when an echo came back wrong or nothing was served at all.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/socket_tools.h"
#include "tests/support/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  const char* mode = "";
  sockaddr_in server{};
  int clients = 1;
  long count = 1000;
  long size = 64;
  long long bytes = 1 << 20;
  int window = 1;
  int timeout_ms = 1000;
  double seconds = 10;
  double hold_seconds = 1;
};

Options options;
Clock::time_point deadline;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// Milliseconds left of the run's time limit, at least 1 while any is left.
int MillisLeft() {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// A prime period, so that a lost or repeated block shifts the pattern out of
// step unless it is an exact multiple of 65521 bytes long.
constexpr size_t PERIOD = 65521;

// The tests' byte pattern (tests/support/payload.h) of one connection (or
// datagram slot), PERIOD bytes of it stored twice over so that any PERIOD
// bytes from any offset lie in one piece.
class Pattern {
 public:
  explicit Pattern(uint32_t id) : bytes_(test::Pattern(id, PERIOD)) {
    bytes_ += bytes_;
  }
  const uint8_t* At(uint64_t offset) const {
    return reinterpret_cast<const uint8_t*>(bytes_.data()) + offset % PERIOD;
  }

 private:
  std::string bytes_;
};

// What one client thread saw; summed up by the mode at the end.
struct Tally {
  long exchanges = 0;
  long long bytes = 0;
  // A TCP connection ends at its first wrong echo: the rest is out of step.
  long wrong_echoes = 0;
  long cut = 0;
  long timeouts = 0;
  long failures = 0;
  long lost = 0;
  long strays = 0;         // datagrams from elsewhere or answered too late
  Clock::duration busy{};  // from the common start to the last reply
  std::vector<double> latencies_us;
};

// The kinds of trouble a load can meet: each is counted in the figures line
// under its key and, when it came, named in a line on standard error. A wrong
// echo fails the benchmark; the others are often the design at work (a server
// that turns a client away, a short listen backlog that drops SYNs).
struct Trouble {
  const char* key;
  long Tally::*count;
  const char* text;
};
constexpr Trouble TROUBLES[] = {
    {"wrong_echoes", &Tally::wrong_echoes,
     "reads or datagrams whose bytes differ from those sent at their place"},
    {"cut", &Tally::cut, "connections that the server closed or reset early"},
    {"timeouts", &Tally::timeouts, "waits for an echo longer than timeout_ms"},
    {"failures", &Tally::failures, "connections refused, or sends that failed"},
    {"lost", &Tally::lost, "datagrams not answered in time"},
};

// A delayed acknowledgement would hold back a server whose small sends wait
// for one (Nagle); acknowledging at once measures the server, not that wait.
void AckAtOnce(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

void SetTimeouts(int socket, int millis) {
  timeval tv{millis / 1000, (millis % 1000) * 1000};
  setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A blocking TCP connection with send and receive time-outs, or -1.
int Connect(Tally& tally) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) {
    ++tally.failures;
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(s, std::min(options.timeout_ms, std::max(MillisLeft(), 1)));
  if (connect(s, reinterpret_cast<sockaddr*>(&options.server),
              sizeof options.server) == -1) {
    ++tally.failures;
    close(s);
    return -1;
  }
  return s;
}

// The servers' own whole-block send (common/); false, with the reason
// counted, when it failed.
bool Send(int s, const uint8_t* data, size_t length, Tally& tally) {
  if (SendAll(s, reinterpret_cast<const char*>(data), length) == 0)
    return true;
  if (errno == EAGAIN) ++tally.timeouts;
  else ++tally.cut;
  return false;
}

// Reads `length` echoed bytes and compares them with the pattern from
// `offset`. False, with the reason counted, when they do not all come back.
bool ReceiveChecked(int s, const Pattern& pattern, uint64_t offset,
                    size_t length, Tally& tally) {
  uint8_t buffer[32768];  // below PERIOD: one read, one piece of pattern
  while (length > 0) {
    ssize_t got = recv(s, buffer, std::min(length, sizeof buffer), 0);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1 && errno == EAGAIN) {
      ++tally.timeouts;
      return false;
    }
    if (got <= 0) {
      ++tally.cut;
      return false;
    }
    AckAtOnce(s);
    size_t n = static_cast<size_t>(got);
    if (memcmp(buffer, pattern.At(offset), n) != 0) {
      ++tally.wrong_echoes;
      return false;
    }
    offset += n;
    length -= n;
    tally.bytes += got;
  }
  return true;
}

// One connection, `count` exchanges of `size` bytes, each timed.
void RoundTrips(int id, Clock::time_point start, Tally& tally) {
  Pattern pattern(id);
  tally.latencies_us.reserve(options.count);
  int s = Connect(tally);
  if (s == -1) return;
  uint64_t offset = 0;
  size_t size = static_cast<size_t>(options.size);
  for (long i = 0; i < options.count && MillisLeft() > 0; ++i) {
    auto before = Clock::now();
    if (!Send(s, pattern.At(offset), size, tally)) break;
    if (!ReceiveChecked(s, pattern, offset, size, tally)) break;
    auto after = Clock::now();
    tally.latencies_us.push_back(Micros(after - before));
    tally.busy = after - start;
    offset += size;
    ++tally.exchanges;
  }
  close(s);
}

// One connection sending `bytes` while it reads the echo back, so neither
// side's buffers ever fill for good.
void Stream(int id, Clock::time_point start, Tally& tally) {
  Pattern pattern(id);
  int s = Connect(tally);
  if (s == -1) return;
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
  uint64_t total = static_cast<uint64_t>(options.bytes);
  uint64_t sent = 0, received = 0;
  uint8_t buffer[32768];  // below PERIOD: one read, one piece of pattern
  while (received < total) {
    pollfd fd{s, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    int ready = poll(&fd, 1, std::min(options.timeout_ms, MillisLeft()));
    if (ready == 0) {
      ++tally.timeouts;
      break;
    }
    if (ready == -1) continue;
    if ((fd.revents & POLLOUT) && sent < total) {
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(total - sent, 16384));
      ssize_t n = send(s, pattern.At(sent), chunk, SEND_FLAGS);
      if (n > 0) sent += static_cast<uint64_t>(n);
      if (n == -1 && errno != EAGAIN && errno != EINTR) {
        ++tally.cut;
        break;
      }
    }
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n == -1 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        ++tally.cut;
        break;
      }
      AckAtOnce(s);
      if (memcmp(buffer, pattern.At(received), static_cast<size_t>(n)) != 0) {
        ++tally.wrong_echoes;
        break;
      }
      received += static_cast<uint64_t>(n);
      tally.bytes += n;
    }
  }
  if (received == total) {
    tally.exchanges = 1;
    tally.busy = Clock::now() - start;
  }
  close(s);
}

// Short connections one after another: connect, `size` bytes there and back,
// close; the threads share the count.
std::atomic<long> connections_left;

void Connections(int id, Clock::time_point start, Tally& tally) {
  Pattern pattern(id);
  size_t size = static_cast<size_t>(options.size);
  uint64_t offset = 0;
  while (connections_left.fetch_sub(1) > 0 && MillisLeft() > 0) {
    int s = Connect(tally);
    if (s == -1) continue;
    bool whole = Send(s, pattern.At(offset), size, tally) &&
                 ReceiveChecked(s, pattern, offset, size, tally);
    close(s);
    if (!whole) continue;
    offset += size;
    ++tally.exchanges;
    tally.busy = Clock::now() - start;
  }
}

void PrintPercentiles(std::vector<double>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  printf(" median_us=%.1f p99_us=%.1f", at(0.5), at(0.99));
}

// `clients` idle connections held for hold_seconds; the driver reads the
// server's memory and descriptors meanwhile. They carry no byte, so a server
// that serves one client at a time sees only orderly closes.
int Hold() {
  Tally tally;
  std::vector<int> sockets;
  for (int i = 0; i < options.clients; ++i) {
    int s = Connect(tally);
    if (s != -1) sockets.push_back(s);
  }
  printf("holding=%zu\n", sockets.size());
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(
      std::min(options.hold_seconds, options.seconds)));
  for (int s : sockets) close(s);
  printf("mode=hold clients=%d held=%zu failures=%ld\n", options.clients,
         sockets.size(), tally.failures);
  return sockets.empty();
}

// Datagram header: the window slot and the sequence number sent in it; the
// rest of the datagram is the slot's pattern from seq * size.
struct Header {
  uint32_t slot;
  uint32_t seq;
};

// `window` datagrams in flight on one socket; each answer, or its time-out,
// lets the next one go. With window=1 every exchange is timed. The clients
// share the count.
std::atomic<long> datagrams_left;

void Datagrams(int id, Clock::time_point start, Tally& tally) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s == -1) {
    ++tally.failures;
    return;
  }
  size_t size =
      std::max<size_t>(static_cast<size_t>(options.size), sizeof(Header));
  std::vector<Pattern> patterns;
  for (int i = 0; i < options.window; ++i)
    patterns.emplace_back(static_cast<uint32_t>(1000 * id + i));
  struct Slot {
    bool busy = false;
    uint32_t seq = 0;
    Clock::time_point sent_at;
  };
  std::vector<Slot> slots(options.window);
  std::vector<uint8_t> out(size), in(size + 1);
  if (options.window == 1) tally.latencies_us.reserve(options.count);
  uint32_t next_seq = 1;
  auto send_in = [&](int i) {
    if (datagrams_left.fetch_sub(1) <= 0) return;
    Slot& slot = slots[i];
    slot.seq = next_seq++;
    Header header{static_cast<uint32_t>(i), slot.seq};
    memcpy(out.data(), patterns[i].At(slot.seq * size), size);
    memcpy(out.data(), &header, sizeof header);
    slot.sent_at = Clock::now();
    slot.busy = sendto(s, out.data(), size, 0,
                       reinterpret_cast<sockaddr*>(&options.server),
                       sizeof options.server) == static_cast<ssize_t>(size);
    if (!slot.busy) ++tally.failures;
  };
  for (int i = 0; i < options.window; ++i) send_in(i);
  auto timeout = std::chrono::milliseconds(options.timeout_ms);
  while (MillisLeft() > 0) {
    auto now = Clock::now();
    Clock::time_point oldest = Clock::time_point::max();
    for (int i = 0; i < options.window; ++i) {
      if (!slots[i].busy) continue;
      if (now - slots[i].sent_at >= timeout) {
        ++tally.lost;
        slots[i].busy = false;
        send_in(i);
      }
      if (slots[i].busy) oldest = std::min(oldest, slots[i].sent_at);
    }
    if (oldest == Clock::time_point::max()) break;  // nothing left in flight
    int wait = static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       oldest + timeout - now)
                       .count()) +
               1;
    pollfd fd{s, POLLIN, 0};
    if (poll(&fd, 1, std::min(wait, MillisLeft())) <= 0) continue;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t got = recvfrom(s, in.data(), in.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    auto arrived = Clock::now();
    Header header{};
    if (got >= static_cast<ssize_t>(sizeof header))
      memcpy(&header, in.data(), sizeof header);
    if (got != static_cast<ssize_t>(size) ||
        from.sin_addr.s_addr != options.server.sin_addr.s_addr ||
        from.sin_port != options.server.sin_port ||
        header.slot >= slots.size() || !slots[header.slot].busy ||
        slots[header.slot].seq != header.seq) {
      ++tally.strays;
      continue;
    }
    Slot& slot = slots[header.slot];
    const uint8_t* expected = patterns[header.slot].At(slot.seq * size);
    if (memcmp(in.data() + sizeof header, expected + sizeof header,
               size - sizeof header) != 0) {
      ++tally.wrong_echoes;
    } else {
      ++tally.exchanges;
      tally.bytes += got;
      if (options.window == 1)
        tally.latencies_us.push_back(Micros(arrived - slot.sent_at));
    }
    tally.busy = arrived - start;
    slot.busy = false;
    send_in(static_cast<int>(header.slot));
  }
  close(s);
}

// The modes that run `clients` threads from one common start; those with a
// count to share take it from `count`.
struct Mode {
  const char* name;
  const char* text;  // what its lines on standard error call the load
  void (*work)(int, Clock::time_point, Tally&);
  std::atomic<long>* shared_count;
};
constexpr Mode MODES[] = {
    {"rtt", "round trips", RoundTrips, nullptr},
    {"stream", "streams", Stream, nullptr},
    {"connect", "short connections", Connections, &connections_left},
    {"udp", "UDP exchanges", Datagrams, &datagrams_left},
};

// Runs the mode's work in `clients` threads and prints the sum.
int RunClients(const Mode& mode) {
  if (mode.shared_count != nullptr) *mode.shared_count = options.count;
  std::vector<Tally> tallies(options.clients);
  std::vector<std::thread> threads;
  std::barrier start_line(options.clients + 1);
  Clock::time_point start;
  for (int i = 0; i < options.clients; ++i) {
    threads.emplace_back([&, i] {
      start_line.arrive_and_wait();
      mode.work(i + 1, start, tallies[i]);
    });
  }
  start = Clock::now();
  start_line.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  double elapsed = Seconds(Clock::now() - start);

  Tally sum;
  int served = 0;
  double client_us = 0;  // each served client's time per exchange, summed
  for (auto& t : tallies) {
    sum.exchanges += t.exchanges;
    sum.bytes += t.bytes;
    for (const Trouble& trouble : TROUBLES)
      sum.*trouble.count += t.*trouble.count;
    sum.strays += t.strays;
    sum.busy = std::max(sum.busy, t.busy);
    sum.latencies_us.insert(sum.latencies_us.end(), t.latencies_us.begin(),
                            t.latencies_us.end());
    if (t.exchanges > 0) {
      ++served;
      client_us += Micros(t.busy) / static_cast<double>(t.exchanges);
    }
  }
  printf("mode=%s clients=%d served=%d exchanges=%ld bytes=%lld seconds=%.3f",
         mode.name, options.clients, served, sum.exchanges, sum.bytes,
         elapsed);
  for (const Trouble& trouble : TROUBLES) {
    printf(" %s=%ld", trouble.key, sum.*trouble.count);
    if (sum.*trouble.count > 0)
      fprintf(stderr, "%s of %d client(s): %ld %s\n", mode.text,
              options.clients, sum.*trouble.count, trouble.text);
  }
  // Datagrams lost at the end would add their time-out to the run; the rate
  // of datagrams runs to the last answer instead.
  double rate_seconds =
      std::max(mode.work == Datagrams ? Seconds(sum.busy) : elapsed, 1e-9);
  printf(" strays=%ld", sum.strays);
  printf(" mb_per_s=%.1f per_s=%.0f",
         static_cast<double>(sum.bytes) / rate_seconds / 1e6,
         static_cast<double>(sum.exchanges) / rate_seconds);
  if (served > 0) printf(" client_us=%.1f", client_us / served);
  PrintPercentiles(sum.latencies_us);
  printf("\n");
  return sum.wrong_echoes > 0 || served == 0;
}

bool ParseOption(const char* text) {
  const char* equals = strchr(text, '=');
  if (equals == nullptr) return false;
  size_t length = static_cast<size_t>(equals - text);
  const char* value = equals + 1;
  auto is = [&](const char* key) {
    return strlen(key) == length && strncmp(text, key, length) == 0;
  };
  if (is("clients")) options.clients = std::clamp(atoi(value), 1, 1024);
  else if (is("count")) options.count = std::max(atol(value), 1L);
  else if (is("size")) options.size = std::clamp(atol(value), 1L, 65000L);
  else if (is("bytes")) options.bytes = std::max(atoll(value), 1LL);
  else if (is("window")) options.window = std::clamp(atoi(value), 1, 4096);
  else if (is("timeout_ms")) options.timeout_ms = std::max(atoi(value), 1);
  else if (is("seconds")) options.seconds = std::clamp(atof(value), 0.1, 600.0);
  else if (is("hold_seconds")) options.hold_seconds = atof(value);
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    printf("Usage: echo_load rtt|stream|connect|hold|udp host port "
           "[key=value ...]\n");
    return 2;
  }
  options.mode = argv[1];
  options.server.sin_family = AF_INET;
  options.server.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
  if (inet_pton(AF_INET, argv[2], &options.server.sin_addr) != 1) {
    printf("echo_load: %s is not a dotted IPv4 address\n", argv[2]);
    return 2;
  }
  for (int i = 4; i < argc; ++i) {
    if (!ParseOption(argv[i])) {
      printf("echo_load: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(options.seconds));
  if (std::string_view(options.mode) == "hold") return Hold();
  for (const Mode& mode : MODES)
    if (std::string_view(options.mode) == mode.name) return RunClients(mode);
  printf("echo_load: unknown mode %s\n", options.mode);
  return 2;
}
