// The proxy handshakes as protocol cores without I/O: the dialer writes what Output() holds,
// feeds every byte it reads to Feed(), and stops when Feed reports done; the bytes after the
// handshake (already the tunnel's) are in Leftover(). Errors carry the proxy step in their
// text ("socks5: login refused", "http: 407 Proxy Authentication Required") and no secret.
// An answer by which the proxy says it will not serve us (a refused login, a refused target,
// an answer that is not the protocol's) has ErrorKind::kRefused: trying again cannot help,
// except that a refused target (TargetRefused) may be another address of the data centre.
#pragma once

#include <string_view>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::proxy {

// Where a handshake is; names the step of a connection that ended early.
enum class Step {
  kSocksGreeting,  // SOCKS5 method selection
  kSocksLogin,     // SOCKS5 user name and password
  kSocksConnect,   // SOCKS5 CONNECT request and reply
  kHttpConnect,    // HTTP CONNECT request and status
  kTlsHello,       // fake-TLS ClientHello and the server's answer
  kDone,
};

// "socks5: greeting", "http: CONNECT", ... for "connection closed by the proxy during ...".
std::string_view StepName(Step step);

class Handshake {
 public:
  virtual ~Handshake() = default;
  // Bytes to send now (taken: a second call returns what was added since).
  virtual Bytes TakeOutput() = 0;
  // Received bytes; true once the handshake is complete.
  virtual Result<bool> Feed(BytesView in) = 0;
  virtual Step step() const = 0;
  // Bytes received after the end of the handshake.
  virtual Bytes TakeLeftover() = 0;
  // After Feed failed: the proxy refused the target it was asked to connect to (not us).
  virtual bool TargetRefused() const { return false; }
};

}  // namespace qp::proxy
