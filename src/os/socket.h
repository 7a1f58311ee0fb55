// TCP sockets for the client and the sandbox: non-blocking connect, send and receive, a poller
// over sockets and a waker that interrupts it from another thread. POSIX: poll(2) and a
// self-pipe; Windows: WSAPoll and a loopback socket pair.
//
// A socket is a move-only owner that closes on destruction. Errors are system error numbers
// (errno, or a WSA code on Windows); os::ErrorText (system.h) turns one into the system's own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "os/system.h"

namespace qp::os {

using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

class Socket {
 public:
  Socket() = default;
  explicit Socket(SocketHandle handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(other.Release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool valid() const { return handle_ != kNoSocket; }
  SocketHandle handle() const { return handle_; }
  SocketHandle Release();
  void Close();

 private:
  SocketHandle handle_ = kNoSocket;
};

// One resolved address of a host (a sockaddr of the system, kept as bytes).
struct SocketAddress {
  unsigned char bytes[128] = {};
  int size = 0;
};

// The addresses of `host` and `port`: only a numeric address ("127.0.0.1", "::1") with
// `numericOnly`, else also a name looked up by the system (this blocks for the lookup). Empty,
// with `*error` set to the resolver's text, when there is none.
std::vector<SocketAddress> Resolve(const std::string& host, int port, bool numericOnly,
                                   std::string* error);

// Starts a non-blocking connect to `address`: the socket while the connect is under way (or
// done), or an empty socket with `*err` set when it failed at once.
Socket StartConnect(const SocketAddress& address, int* err);

// Starts a non-blocking connect to a numeric address ("127.0.0.1", "::1") and port. The
// socket is returned while the connect is under way (or done); an empty socket and `err`
// set when it failed at once. `err` is 0 or an error number; `*resolveError` gets the text
// when the address itself is not numeric.
Socket StartConnect(const std::string& host, int port, int* err, std::string* resolveError);

// The outcome of a connect started by StartConnect once the socket polls ready: 0 when
// connected, else the error number (SO_ERROR).
int ConnectError(const Socket& socket);

// Turns off Nagle's algorithm: every packet leaves at once.
void SetNoDelay(const Socket& socket);

// One send or receive on a non-blocking socket. `bytes` > 0 when data moved.
struct Transfer {
  enum Kind { kDone, kWouldBlock, kClosed, kFailed } kind = kDone;
  size_t bytes = 0;
  int error = 0;  // for kFailed
};
// Never raises SIGPIPE. Retries after EINTR.
Transfer Send(const Socket& socket, const void* data, size_t size);
// kClosed when the peer closed the connection. Retries after EINTR.
Transfer Receive(const Socket& socket, void* data, size_t size);

// Sets or clears O_NONBLOCK (FIONBIO on Windows).
void SetBlocking(const Socket& socket, bool blocking);

// A blocking listening TCP socket on a numeric IPv4 address (port 0: any free port).
struct Listener {
  enum Failure { kNone, kAddress, kSocket, kListen } failure = kNone;  // the step that failed
  int error = 0;  // its error number (kSocket, kListen)
  Socket socket;
  int port = 0;   // the port bound
};
Listener Listen(const std::string& ipv4, int port);

// A blocking connect to a numeric IPv4 address, from the local address `fromIpv4` when it is
// not empty; Nagle's algorithm off. An empty socket with `*err` set when it failed.
Socket ConnectBlocking(const std::string& ipv4, int port, const std::string& fromIpv4, int* err);

// Accepts one connection (blocking). On failure an empty socket and `*retry` tells whether
// accepting again makes sense: true after an interruption or an aborted connection
// (`*busy` false) and when descriptors ran out (`*busy` true: wait a moment first).
// `peerHost`, when given, gets the numeric IPv4 address the connection came from.
Socket Accept(const Socket& listener, bool* retry, bool* busy, std::string* peerHost = nullptr);

// Sends all of `data` on a blocking socket; false when the connection failed.
bool SendAll(const Socket& socket, const void* data, size_t size);

// Ends both directions of a connection; a thread blocked in Accept or Receive returns.
void Shutdown(const Socket& socket);

// Readiness bits for Poll.
enum PollBits : int {
  kReadable = 1,
  kWritable = 2,
  kPollError = 4,   // POLLERR or POLLNVAL
  kHangUp = 8,      // POLLHUP
};

struct PollItem {
  SocketHandle socket = kNoSocket;
  int want = 0;  // kReadable | kWritable
  int got = 0;   // set by Poll
};

// Waits up to `timeoutMs` (-1: no limit) until an item is ready. Returns the number of ready
// items, 0 on timeout or when a signal interrupted the wait, -1 with `*err` on failure.
int Poll(std::span<PollItem> items, int timeoutMs, int* err);

// Wakes a Poll of another thread: its handle() polls readable after Wake until Drain.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  void Drain();
  SocketHandle handle() const { return read_; }

 private:
  SocketHandle read_ = kNoSocket;
  SocketHandle write_ = kNoSocket;
};

}  // namespace qp::os
