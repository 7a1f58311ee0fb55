// Sockets, the poller and the waker on POSIX: poll(2) and a self-pipe.
#include "os/socket.h"
#include "os/socket_addresses.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qp::os {
namespace {

// SocketHandle is pointer-sized to hold a Windows SOCKET as well; a descriptor always fits an int,
// and -1 maps to kNoSocket both ways.
int Fd(SocketHandle h) { return static_cast<int>(h); }

// A new pipe's descriptors have no flags yet: these are all they get.
void SetFlags(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

}  // namespace


void Socket::Close() {
  // The handle is reset afterwards, so a second Close, or the destructor after an explicit Close,
  // does nothing. Closing a number twice could hit a descriptor that was opened in between.
  if (handle_ != kNoSocket) ::close(Fd(handle_));
  handle_ = kNoSocket;
}

std::vector<SocketAddress> Resolve(const std::string& host, int port, bool numericOnly,
                                   std::string* error) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0);
  // Without a socket type getaddrinfo would list each address once per type, and callers would see
  // duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* info = nullptr;
  std::vector<SocketAddress> out;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &info);
  if (rc != 0) {
    *error = ::gai_strerror(rc);
    return out;
  }
  // The addresses are copied out because the list belongs to the resolver and is freed right
  // after.
  out = CopyAddresses(info);
  ::freeaddrinfo(info);
  if (out.empty()) *error = "no address";
  return out;
}

// The family is read from the stored bytes, so one path serves IPv4 and IPv6. Only addresses
// filled in by Resolve make sense here.
Socket StartConnect(const SocketAddress& address, int* err) {
  *err = 0;
  const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes);
  Socket s(::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (Fd(s.handle()) < 0) {
    *err = errno;
    // The handle is already -1 at this point, so there is nothing to close and the caller gets an
    // empty socket.
    s.Release();
  } else if (::connect(Fd(s.handle()), sa, static_cast<socklen_t>(address.size)) != 0 && errno != EINPROGRESS) {
    *err = errno;
    // `*err` is taken before this, since close may overwrite errno.
    s.Close();
  }
  return s;
}

// Reading SO_ERROR also clears it, so a second call after a failed connect can return 0. Keep the
// first result.
int ConnectError(const Socket& socket) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(Fd(socket.handle()), SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

void SetNoDelay(const Socket& socket) {
  int one = 1;
  ::setsockopt(Fd(socket.handle()), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Transfer Send(const Socket& socket, const void* data, size_t size) {
  while (true) {
    // One call may take only part of the data; the caller continues from `bytes`, as SendAll does.
    ssize_t n = ::send(Fd(socket.handle()), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Transfer::kDone, static_cast<size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::kWouldBlock, 0, 0};
    return {Transfer::kFailed, 0, errno};
  }
}

Transfer Receive(const Socket& socket, void* data, size_t size) {
  while (true) {
    ssize_t n = ::recv(Fd(socket.handle()), data, size, 0);
    if (n > 0) return {Transfer::kDone, static_cast<size_t>(n), 0};
    // recv also returns 0 when asked for zero bytes, so an empty buffer would look like a closed
    // connection.
    if (n == 0) return {Transfer::kClosed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Transfer::kWouldBlock, 0, 0};
    return {Transfer::kFailed, 0, errno};
  }
}

void SetBlocking(const Socket& socket, bool blocking) {
  int fd = Fd(socket.handle());
  // The current flags are read first, so that only O_NONBLOCK changes and the others survive.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

Listener Listen(const std::string& ipv4, int port) {
  Listener l;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
    l.failure = Listener::kAddress;
    return l;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    l.failure = Listener::kSocket;
    l.error = errno;
    return l;
  }
  // The Listener owns the descriptor from here on. After a kListen failure it still holds the open
  // socket, so callers must test `failure` and not `socket.valid()`.
  l.socket = Socket(fd);
  // Lets a restarted process bind the port again while old connections linger in TIME_WAIT. It
  // only has an effect when set before bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 128) < 0) {
    l.failure = Listener::kListen;
    l.error = errno;
    return l;
  }
  // With port 0 the system picks the port during bind, so the real number has to be read back; it
  // arrives in network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  l.port = ntohs(addr.sin_port);
  return l;
}

Socket ConnectBlocking(const std::string& ipv4, int port, const std::string& fromIpv4, int* err) {
  *err = 0;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // The local address is parsed only when given, and bad text in either one ends in EINVAL before
  // a socket exists.
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1 ||
      (!fromIpv4.empty() && ::inet_pton(AF_INET, fromIpv4.c_str(), &from.sin_addr) != 1)) {
    *err = EINVAL;
    return Socket();
  }
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (Fd(s.handle()) < 0) {
    *err = errno;
    s.Release();
    return s;
  }
  // The port in `from` stays 0, so binding fixes the local address and leaves the port to the
  // system. If bind fails, connect is not tried.
  if ((!fromIpv4.empty() && ::bind(Fd(s.handle()), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
      ::connect(Fd(s.handle()), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    *err = errno;
    s.Close();
    return s;
  }
  SetNoDelay(s);
  return s;
}

Socket Accept(const Socket& listener, bool* retry, bool* busy, std::string* peerHost) {
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  // accept4 sets close-on-exec in the same step, so a child started by another thread cannot
  // inherit the connection. O_NONBLOCK is not requested, so the new socket blocks.
  int fd = ::accept4(Fd(listener.handle()), reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
  if (fd >= 0) {
    // `*retry` and `*busy` are written only on failure; on success they keep the caller's values.
    if (peerHost) {
      char text[INET_ADDRSTRLEN] = "";
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      *peerHost = text;
    }
    return Socket(fd);
  }
  *busy = errno == EMFILE || errno == ENFILE;
  *retry = *busy || errno == EINTR || errno == ECONNABORTED;
  return Socket();
}

void Shutdown(const Socket& socket) { ::shutdown(Fd(socket.handle()), SHUT_RDWR); }

int Poll(std::span<PollItem> items, int timeoutMs, int* err) {
  pollfd small[4];
  std::vector<pollfd> large;
  pollfd* fds = small;
  // Up to four items use the array on the stack; a fifth moves them all to the heap. The usual
  // small poll thus allocates nothing.
  if (items.size() > std::size(small)) {
    large.resize(items.size());
    fds = large.data();
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short events = 0;
    if (items[i].want & kReadable) events |= POLLIN;
    if (items[i].want & kWritable) events |= POLLOUT;
    fds[i] = {Fd(items[i].socket), events, 0};
  }
  int n = ::poll(fds, items.size(), timeoutMs);
  if (n < 0) {
    // An interruption looks like a timeout, and `got` keeps its earlier value in that case. Look
    // at the items only when the result is above 0.
    if (errno == EINTR) return 0;
    *err = errno;
    return -1;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    short r = fds[i].revents;
    // The system reports errors and hang-ups even when they were not asked for, so `got` can hold
    // bits that are not in `want`.
    items[i].got = ((r & POLLIN) ? kReadable : 0) | ((r & POLLOUT) ? kWritable : 0) |
                   ((r & (POLLERR | POLLNVAL)) ? kPollError : 0) | ((r & POLLHUP) ? kHangUp : 0);
  }
  return n;
}

Waker::Waker() {
  int fds[2];
  if (::pipe(fds) == 0) {
    SetFlags(fds[0]);
    // The write end is non-blocking too, so Wake returns at once even when the pipe is full.
    SetFlags(fds[1]);
    read_ = fds[0];
    write_ = fds[1];
  }
}

Waker::~Waker() {
  if (read_ != kNoSocket) ::close(Fd(read_));
  if (write_ != kNoSocket) ::close(Fd(write_));
}

void Waker::Wake() {
  char one = 1;
  // A full pipe already wakes the reader.
  ssize_t n = ::write(Fd(write_), &one, 1);
  (void)n;
}

void Waker::Drain() {
  char buf[64];
  // A full read of 64 bytes may have left more behind, so it reads again; a short read or an
  // error, such as EAGAIN on an empty pipe, ends the loop. With 100 pending wakes it reads 64,
  // then 36, and stops.
  while (::read(Fd(read_), buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
  }
}

}  // namespace qp::os
