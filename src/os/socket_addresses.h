// Copying the addresses of a getaddrinfo result, shared by the platforms' socket files (not
// part of the layer's interface).
#pragma once

#include <cstring>
#include <vector>

#include "os/socket.h"

namespace qp::os {

// Every address of the list `info` (an addrinfo of the platform) that fits a SocketAddress.
template <class AddrInfo>
std::vector<SocketAddress> CopyAddresses(const AddrInfo* info) {
  std::vector<SocketAddress> out;
  for (const AddrInfo* i = info; i != nullptr; i = i->ai_next) {
    if (i->ai_addrlen > sizeof(SocketAddress::bytes)) continue;
    SocketAddress a;
    std::memcpy(a.bytes, i->ai_addr, i->ai_addrlen);
    a.size = static_cast<int>(i->ai_addrlen);
    out.push_back(a);
  }
  return out;
}

}  // namespace qp::os
