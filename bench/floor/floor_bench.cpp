// Floors for the benchmark table (bench/run.py): what the machine itself needs for the work a
// figure measures, with none of the program's own.
//   floor_bench [RUNS] [DIR]
// prints one JSON object:
//   "tcp_ms": [m1, ..., m6]  median wall time of a TCP connect on loopback to another process
//                            followed by k = 1..6 round trips of 128 bytes each way, then close
//   "memcpy_bytes_per_s"     memcpy throughput on a 256 KiB buffer (fits the caches as the
//                            decoded answers do)
//   "replace_ms"             median time to replace a 1 KiB file durably in DIR (default /tmp):
//                            write a temporary file, fsync, rename it over the old one, fsync
//                            the folder; what every tool call's session save costs at least
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMessage = 128;
constexpr int kMaxTrips = 6;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The peer: accepts connections one at a time and echoes each 128-byte message.
[[noreturn]] void Echo(int listener) {
  for (;;) {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) _exit(0);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[kMessage];
    while (ReadFull(c, buf, kMessage) && write(c, buf, kMessage) == static_cast<ssize_t>(kMessage)) {
    }
    close(c);
  }
}

double ConnectAndTrips(const sockaddr_in& addr, int trips) {
  auto t0 = Clock::now();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[kMessage] = {};
  for (int i = 0; i < trips; ++i) {
    if (write(s, buf, kMessage) != static_cast<ssize_t>(kMessage) || !ReadFull(s, buf, kMessage)) std::abort();
  }
  close(s);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double MemcpyBytesPerSecond() {
  const size_t size = 256 * 1024;
  std::vector<char> from(size, 1), to(size);
  double best = 0;
  for (int round = 0; round < 20; ++round) {
    const int copies = 200;
    auto t0 = Clock::now();
    for (int i = 0; i < copies; ++i) {
      from[static_cast<size_t>(i) % size] = static_cast<char>(i);
      std::memcpy(to.data(), from.data(), size);
      asm volatile("" : : "r"(to.data()) : "memory");
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, copies * static_cast<double>(size) / s);
  }
  return best;
}

double ReplaceMs(const std::string& dir) {
  const std::string target = dir + "/qp-floor-bench.json", tmp = target + ".tmp";
  const std::string text(1024, 'x');
  auto t0 = Clock::now();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) std::abort();
  close(fd);
  if (rename(tmp.c_str(), target.c_str()) != 0) std::abort();
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || fsync(dirFd) != 0) std::abort();
  close(dirFd);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  pid_t peer = fork();
  if (peer == 0) Echo(listener);
  close(listener);

  for (int i = 0; i < 20; ++i) ConnectAndTrips(addr, kMaxTrips);  // warm-up
  std::printf("{\"tcp_ms\":[");
  for (int trips = 1; trips <= kMaxTrips; ++trips) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(ConnectAndTrips(addr, trips));
    std::printf("%s%.4f", trips > 1 ? "," : "", Median(times));
  }
  std::printf("],\"memcpy_bytes_per_s\":%.0f", MemcpyBytesPerSecond());
  const std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::vector<double> replaces;
  for (int i = 0; i < std::max(runs / 10, 5); ++i) replaces.push_back(ReplaceMs(dir));
  unlink((dir + "/qp-floor-bench.json").c_str());
  std::printf(",\"replace_ms\":%.4f}\n", Median(replaces));
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return 0;
}
