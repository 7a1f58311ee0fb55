// The parts of the socket layer that are the same on every platform.
#include "os/socket.h"

namespace qp::os {

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the handle it is meant to keep.
  if (this != &other) {
    Close();
    handle_ = other.Release();
  }
  return *this;
}

SocketHandle Socket::Release() {
  SocketHandle h = handle_;
  handle_ = kNoSocket;
  return h;
}

Socket StartConnect(const std::string& host, int port, int* err, std::string* resolveError) {
  *err = 0;
  std::vector<SocketAddress> addresses = Resolve(host, port, true, resolveError);
  // `*err` stays 0 here; only `*resolveError` tells the caller why the socket is empty.
  if (addresses.empty()) return Socket();
  return StartConnect(addresses.front(), err);
}

bool SendAll(const Socket& socket, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    Transfer t = Send(socket, p, size);
    // kWouldBlock counts as failure too, and by then part of the data may already be sent.
    if (t.kind != Transfer::kDone || t.bytes == 0) return false;
    p += t.bytes;
    size -= t.bytes;
  }
  return true;
}

}  // namespace qp::os
