// Sockets, the poller and the waker on Windows: Winsock, WSAPoll, and a loopback TCP pair as
// the waker (WSAPoll takes sockets only).
#include "os/socket.h"
#include "os/socket_addresses.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <vector>

#include "os/win_util.h"

namespace qp::os {
namespace {

SOCKET S(SocketHandle h) { return static_cast<SOCKET>(h); }
// INVALID_SOCKET is mapped to kNoSocket explicitly, so that valid() and the checks in Close work
// the same as on POSIX.
SocketHandle H(SOCKET s) { return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s); }
// Winsock codes leave this file shifted by win::kSystemBase. Comparisons with WSAE constants must
// therefore use the plain WSAGetLastError value, as Send and Receive do. Call it right after the
// failing function, before another call changes the code.
int LastError() { return win::kSystemBase + WSAGetLastError(); }

// Winsock is started on the first socket this layer makes (and stays up until the process
// ends), so that no caller has to remember it.
void StartWinsock() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the startup is done.
  static const bool started = [] {
    WSADATA wsa;
    return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
  }();
  (void)started;
}

void NonBlocking(SOCKET s, bool on) {
  // FIONBIO takes the non-blocking state, so 1 turns blocking off; SetBlocking therefore passes
  // its argument negated.
  u_long mode = on ? 1 : 0;
  ioctlsocket(s, FIONBIO, &mode);
}

}  // namespace

void Socket::Close() {
  // Sockets need closesocket here, and resetting the handle makes a repeated Close harmless, as
  // Windows can reuse handle values.
  if (handle_ != kNoSocket) closesocket(S(handle_));
  handle_ = kNoSocket;
}

std::vector<SocketAddress> Resolve(const std::string& host, int port, bool numericOnly,
                                   std::string* error) {
  // getaddrinfo fails until Winsock is started, and this can be the first call into the layer.
  StartWinsock();
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::vector<SocketAddress> out;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info);
  // getaddrinfo returns its code directly, and `info` holds no list to free in this case.
  if (rc != 0) {
    *error = win::SystemText(static_cast<unsigned long>(rc));
    return out;
  }
  out = CopyAddresses(info);
  freeaddrinfo(info);
  if (out.empty()) *error = "no address";
  return out;
}

Socket StartConnect(const SocketAddress& address, int* err) {
  StartWinsock();
  *err = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  // The flag keeps child processes from inheriting the handle, as SOCK_CLOEXEC does on POSIX; an
  // inherited copy would hold the connection open after Close.
  Socket s(H(WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!s.valid()) {
    *err = LastError();
  } else {
    // This has to come before connect, which would otherwise block until the peer answers.
    NonBlocking(S(s.handle()), true);
    // For a non-blocking connect Winsock reports WSAEWOULDBLOCK where POSIX has EINPROGRESS: the
    // attempt is under way, and Poll with kWritable followed by ConnectError gives its outcome.
    if (connect(S(s.handle()), sa, address.size) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
      *err = LastError();
      // The error is stored before closing, because closesocket can change the last error.
      s.Close();
    }
  }
  return s;
}

int ConnectError(const Socket& socket) {
  int err = 0;
  int len = sizeof err;
  getsockopt(S(socket.handle()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
  // Zero must stay zero to mean connected, so only real errors are shifted by the base.
  return err == 0 ? 0 : win::kSystemBase + err;
}

void SetNoDelay(const Socket& socket) {
  BOOL one = TRUE;
  setsockopt(S(socket.handle()), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Transfer Send(const Socket& socket, const void* data, size_t size) {
  // Winsock takes the length as an int, so larger sizes are cut to 1 GiB. A buffer of 3 GiB needs
  // at least three calls, and `bytes` tells the caller where to go on.
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int n = send(S(socket.handle()), static_cast<const char*>(data), chunk, 0);
  if (n >= 0) return {Transfer::kDone, static_cast<size_t>(n), 0};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return {Transfer::kWouldBlock, 0, 0};
  return {Transfer::kFailed, 0, LastError()};
}

Transfer Receive(const Socket& socket, void* data, size_t size) {
  // Same cut as in Send; receiving less than the buffer holds is normal anyway.
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int n = recv(S(socket.handle()), static_cast<char*>(data), chunk, 0);
  if (n > 0) return {Transfer::kDone, static_cast<size_t>(n), 0};
  // Zero also comes back for a zero-length request, so pass a buffer with room in it.
  if (n == 0) return {Transfer::kClosed, 0, 0};
  if (WSAGetLastError() == WSAEWOULDBLOCK) return {Transfer::kWouldBlock, 0, 0};
  return {Transfer::kFailed, 0, LastError()};
}

void SetBlocking(const Socket& socket, bool blocking) { NonBlocking(S(socket.handle()), !blocking); }

Listener Listen(const std::string& ipv4, int port) {
  StartWinsock();
  Listener l;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    l.failure = Listener::kAddress;
    return l;
  }
  l.socket = Socket(H(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  // Past this check the Listener owns an open socket, even when bind or listen fails below;
  // `failure` is the field to test.
  if (!l.socket.valid()) {
    l.failure = Listener::kSocket;
    l.error = LastError();
    return l;
  }
  SOCKET s = S(l.socket.handle());
  // One listener per port, as on POSIX with SO_REUSEADDR (which on Windows would allow two).
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 128) != 0) {
    l.failure = Listener::kListen;
    l.error = LastError();
    return l;
  }
  int len = sizeof addr;
  // Replaces the requested port with the one bound, which matters when the caller passed 0. The
  // Waker constructor relies on this to find its own listener.
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return l;
}

Socket ConnectBlocking(const std::string& ipv4, int port, const std::string& fromIpv4, int* err) {
  StartWinsock();
  *err = 0;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(port));
  if (inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1 ||
      (!fromIpv4.empty() && inet_pton(AF_INET, fromIpv4.c_str(), &from.sin_addr) != 1)) {
    *err = win::kSystemBase + WSAEINVAL;
    return Socket();
  }
  Socket s(H(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!s.valid()) {
    *err = LastError();
    return s;
  }
  // Bind runs only for a given local address, with port 0 so that the system chooses one; its
  // failure skips the connect.
  if ((!fromIpv4.empty() && bind(S(s.handle()), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      connect(S(s.handle()), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    *err = LastError();
    s.Close();
    return s;
  }
  SetNoDelay(s);
  return s;
}

Socket Accept(const Socket& listener, bool* retry, bool* busy, std::string* peerHost) {
  sockaddr_in peer{};
  int peerLen = sizeof peer;
  // The accepted socket takes over the listener's blocking mode, so it blocks as long as the
  // listener does.
  SOCKET s = accept(S(listener.handle()), reinterpret_cast<sockaddr*>(&peer), &peerLen);
  if (s != INVALID_SOCKET) {
    if (peerHost) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      *peerHost = text;
    }
    return Socket(H(s));
  }
  // Read once into a local, since both flags are derived from the same code. Running out of
  // sockets or buffers sets both; an interruption or a connection reset before it was accepted
  // sets only `*retry`.
  int err = WSAGetLastError();
  *busy = err == WSAEMFILE || err == WSAENOBUFS;
  *retry = *busy || err == WSAEINTR || err == WSAECONNRESET;
  return Socket();
}

void Shutdown(const Socket& socket) {
  shutdown(S(socket.handle()), SD_BOTH);
  // A thread blocked in accept() is not woken by shutdown on Windows; closing is left to
  // the owner, but a listener is never read again, so cancel its pending calls too.
  CancelIoEx(reinterpret_cast<HANDLE>(S(socket.handle())), nullptr);
}

int Poll(std::span<PollItem> items, int timeoutMs, int* err) {
  std::vector<WSAPOLLFD> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    short events = 0;
    if (items[i].want & kReadable) events |= POLLRDNORM;
    if (items[i].want & kWritable) events |= POLLWRNORM;
    fds[i].fd = S(items[i].socket);
    fds[i].events = events;
    fds[i].revents = 0;
  }
  // Unlike the POSIX version there is no interrupted case: a negative result is a failure.
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs);
  if (n < 0) {
    *err = LastError();
    return -1;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short r = fds[i].revents;
    // Normal and priority-band data both count as readable, although only POLLRDNORM is requested.
    // Error and hang-up bits arrive without being asked for.
    items[i].got = ((r & (POLLRDNORM | POLLRDBAND)) ? kReadable : 0) | ((r & POLLWRNORM) ? kWritable : 0) |
                   ((r & (POLLERR | POLLNVAL)) ? kPollError : 0) | ((r & POLLHUP) ? kHangUp : 0);
  }
  return n;
}

Waker::Waker() {
  // A connected loopback pair: the write end sends one byte per Wake.
  Listener l = Listen("127.0.0.1", 0);
  // A failure here or below leaves both handles at kNoSocket; the local Socket objects close
  // whatever was already opened.
  if (l.failure != Listener::kNone) return;
  int err = 0;
  std::string resolveError;
  Socket writer = StartConnect("127.0.0.1", l.port, &err, &resolveError);
  if (!writer.valid()) return;
  SetBlocking(writer, true);
  bool retry = false, busy = false;
  // Returns once the loopback connect has reached the listener's queue, so the same thread can
  // play both ends.
  Socket reader = Accept(l.socket, &retry, &busy);
  if (!reader.valid()) return;
  NonBlocking(S(reader.handle()), true);
  // A non-blocking writer keeps Wake from stalling when nobody drains; the non-blocking reader
  // lets Drain end once the buffer is empty.
  NonBlocking(S(writer.handle()), true);
  // Otherwise a second small wake could be held back until the first is acknowledged.
  SetNoDelay(writer);
  // Release hands the handles to the members without closing them, and the destructor closes them
  // from then on. The listener is local and closes on return, which does not affect the accepted
  // connection.
  read_ = reader.Release();
  write_ = writer.Release();
}

Waker::~Waker() {
  if (read_ != kNoSocket) closesocket(S(read_));
  if (write_ != kNoSocket) closesocket(S(write_));
}

void Waker::Wake() {
  char one = 1;
  // A full buffer already wakes the reader.
  send(S(write_), &one, 1, 0);
}

void Waker::Drain() {
  char buf[64];
  // Reads on only while the buffer comes back full. Fewer than 64 bytes, or WSAEWOULDBLOCK
  // reported as -1, means that nothing is left.
  while (recv(S(read_), buf, sizeof buf, 0) == static_cast<int>(sizeof buf)) {
  }
}

}  // namespace qp::os
