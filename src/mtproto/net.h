// TCP connections for MTProto: parallel dialing of a data centre's addresses, framed packet
// I/O on a non-blocking socket, and a waker that interrupts every wait of the connection
// thread. Every wait has a deadline or can be interrupted.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "mtproto/call.h"
#include "mtproto/transport.h"
#include "os/socket.h"
#include "proxy/fake_tls.h"
#include "proxy/settings.h"

namespace qp::mtproto {

struct Endpoint {
  std::string host;   // numeric IPv4 or IPv6 address
  int port = 0;
  bool obfuscated = false;
  Bytes secret;       // for the obfuscated transport
  std::string Text() const;  // "host:port" or "[host]:port"
};

// Wakes a wait of the connection thread (the platform's poller waker).
using Waker = os::Waker;

// Returns true when the wait in progress must stop (checked whenever the waker fires).
using Interrupted = std::function<bool()>;

class PacketConn {
 public:
  // Dials every endpoint at once; the first that connects is used and the others are closed.
  // When all fail the error lists each address with its reason.
  static Result<std::unique_ptr<PacketConn>> Dial(const std::vector<Endpoint>& endpoints,
                                                  TimePoint deadline, Waker& waker,
                                                  const Interrupted& interrupted);
  // Through a proxy: dials the proxy (its name resolved now) and never the endpoints
  // themselves. SOCKS5 and HTTP CONNECT open a tunnel to an endpoint, IPv4 ones first, and
  // when the proxy refuses that target, on a new connection to the next one; an MTProxy gets
  // `dc` in its obfuscated header (fake TLS first for an "ee" secret). Every error reads
  // "proxy <host:port>: ..." with the step that failed; a refusal that asking again would
  // only repeat (a login, the last target, not a proxy) has ErrorKind::kRefused.
  static Result<std::unique_ptr<PacketConn>> DialVia(const proxy::Settings& proxy, int32_t dc,
                                                     const std::vector<Endpoint>& endpoints,
                                                     TimePoint deadline, Waker& waker,
                                                     const Interrupted& interrupted);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  const os::Socket& socket() const { return socket_; }
  const std::string& peer() const { return peer_; }

  // Queues one packet (framed, encrypted when obfuscated) and writes what the socket takes.
  Status Send(BytesView payload);
  // Writes more of the queued bytes (call when the socket is writable).
  Status Flush();
  bool wantsWrite() const { return outPos_ < out_.size(); }
  // Reads what is available and appends every complete packet. An error means the
  // connection is gone or the stream is corrupt.
  Status ReadAvailable(std::vector<Bytes>& packets);

  // For the key exchange: write every queued byte, or read one packet, before the deadline.
  Status WriteAll(TimePoint deadline, Waker& waker, const Interrupted& interrupted);
  Result<Bytes> ReadPacket(TimePoint deadline, Waker& waker, const Interrupted& interrupted);

 private:
  PacketConn(os::Socket socket, std::string peer, Framing framing);
  // Received bytes as they come off the socket (TLS records first when there are any).
  Status FeedRaw(BytesView data);
  // Waits for `events` (os::PollBits) on the socket; an error on timeout or interruption.
  Status WaitFor(int events, TimePoint deadline, Waker& waker, const Interrupted& interrupted);

  os::Socket socket_;
  std::string peer_;
  Framing framing_;
  Bytes out_;
  size_t outPos_ = 0;
  std::vector<Bytes> ready_;  // packets read ahead by ReadPacket
  // Fake TLS of an MTProxy: the records around the stream, both ways.
  std::unique_ptr<proxy::TlsRecordWriter> tlsOut_;
  std::unique_ptr<proxy::TlsRecordReader> tlsIn_;
  Bytes pendingHeader_;       // the obfuscation header, sent inside the first record
  // An MTProxy that closes before anything arrived most likely refused the secret.
  std::string mtproxy_;       // "proxy <host:port>" when the peer is an MTProxy
  bool received_ = false;
};

// Poll timeout in milliseconds until `deadline` (rounded up, -1 for none).
int PollTimeout(std::optional<TimePoint> deadline);

}  // namespace qp::mtproto
