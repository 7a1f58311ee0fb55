// The sockets of the sandbox: one loopback listener per data centre, one thread per client
// connection (blocking reads, TCP_NODELAY, one write per packet).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "common/error.h"
#include "connection.h"
#include "os/socket.h"
#include "world.h"

namespace qp::sandbox {

// Connections served at once per data centre; further ones are closed on arrival.
constexpr int kMaxConnections = 256;

class DcServer {
 public:
  DcServer(int32_t dc, World& world, Api& api, const crypto::RsaPrivateKey& key);
  ~DcServer();
  DcServer(const DcServer&) = delete;
  DcServer& operator=(const DcServer&) = delete;

  // Binds the IPv4 address `host` on `port` (0: an ephemeral port) and starts accepting.
  Status Start(int port = 0, const std::string& host = "127.0.0.1");
  // Stops accepting, hangs up every open connection and joins their threads.
  void Stop();
  int port() const { return port_; }
  int32_t dc() const { return ctx_.dc; }

 private:
  void AcceptLoop();
  // Starts the thread of one accepted connection; closes the socket when none can be had.
  void Launch(os::Socket socket);
  void Serve(const os::Socket& socket);
  // Fault stall: writes the first half of `frame`, then reads and drops until the connection ends.
  void Stall(const os::Socket& socket, BytesView frame);
  // Joins the threads of connections that have ended.
  void JoinEnded();
  // Sleeps for a delayed answer; false when the server stops meanwhile.
  bool Pause(int64_t ms);

  DcContext ctx_;
  os::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<const os::Socket*> connections_;  // open connection sockets, guarded by mu_
  // Connection threads, guarded by mu_: running ones, and those that ended and wait to be
  // joined (a thread moves itself over as its last step). Joining them all before Stop
  // returns means no connection thread outlives the server.
  std::list<std::thread> running_;
  std::list<std::thread> ended_;
};

}  // namespace qp::sandbox
