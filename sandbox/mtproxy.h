// The sandbox's MTProxy front: a listening port that takes obfuscated connections made with a
// given secret (16 bytes plain, dd + 16 bytes, or ee + 16 bytes + domain for fake TLS), reads
// the target data centre from the header and relays the stream to that data centre's own
// port. A header that does not decrypt to a known tag (a wrong secret) closes the
// connection; an unknown data centre gets transport error -444. Fake TLS checks the
// ClientHello's HMAC and its time (within kTimeWindow of the server's clock) and answers with
// ServerHello, ChangeCipherSpec and one application-data record signed the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"
#include "os/socket.h"
#include "request_log.h"

namespace qp::sandbox {

inline constexpr int64_t kTimeWindow = 120;  // seconds a ClientHello's time may be off

// One client connection of the front, without I/O.
class MtproxyStream {
 public:
  // `secret` with its prefix byte (dd, ee) when it has one; `dcPorts` maps data centre ids to
  // the ports to relay to; `now` gives the Unix time.
  MtproxyStream(Bytes secret, const std::map<int, int>* dcPorts, std::function<int64_t()> now);

  struct Step {
    Bytes toClient;                // bytes to write to the client
    Bytes toDc;                    // bytes to write to the data centre
    std::optional<int> connectTo;  // open the relay to this data centre (its port) first
    int dc = 0;
    bool close = false;            // after writing toClient
    std::string reject;            // why the connection is refused (for the log)
  };
  Step FromClient(BytesView data);
  // Bytes from the data centre as they go to the client.
  Bytes FromDc(BytesView data);

 private:
  Step TakeObfuscated(Step step);

  Bytes key_;          // the 16-byte key
  bool fakeTls_ = false;
  bool padded_ = false;
  const std::map<int, int>* dcPorts_;
  std::function<int64_t()> now_;
  enum class State { kHello, kRecords, kRelay, kClosed } state_;
  Bytes in_;           // bytes not yet taken (TLS records, or the header)
  Bytes stream_;       // the obfuscated stream so far (before the header is complete)
  bool ccsSeen_ = false;
  std::unique_ptr<crypto::AesCtr> decrypt_, encrypt_;
};

class MtproxyFront {
 public:
  // Relays to dcHost:<the data centre's port>, from the address `relayFrom` (none when empty).
  MtproxyFront(Bytes secret, std::map<int, int> dcPorts, std::string dcHost, RequestLog* log,
               std::string relayFrom);
  ~MtproxyFront();
  Status Start(const std::string& host);
  void Stop();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(os::Socket client);

  Bytes secret_;
  std::map<int, int> dcPorts_;
  std::string dcHost_;
  RequestLog* log_;
  std::string relayFrom_;  // the loopback address the relay connects from
  os::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::list<std::thread> threads_;
  std::list<const os::Socket*> open_;  // client and relay sockets to shut down on Stop
};

}  // namespace qp::sandbox
