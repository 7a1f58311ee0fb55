// Client side of a SOCKS5 CONNECT (RFC 1928) with the optional user name and password login
// (RFC 1929). Each step waits for the server's reply before the next request goes out: the
// protocol has the server choose the method first, and common servers (microsocks) drop bytes
// that arrive before they asked for them.
#pragma once

#include <string>

#include "proxy/handshake.h"
#include "proxy/settings.h"

namespace qp::proxy {

class Socks5Handshake : public Handshake {
 public:
  // `host` is the target's numeric IPv4 or IPv6 address (a name is sent as a domain name).
  // With `hasLogin` the login is offered besides "no authentication".
  Socks5Handshake(std::string host, int port, bool hasLogin, std::string user, Secret password);

  Bytes TakeOutput() override;
  Result<bool> Feed(BytesView in) override;
  Step step() const override { return step_; }
  Bytes TakeLeftover() override;
  bool TargetRefused() const override { return targetRefused_; }

 private:
  Bytes ConnectRequest() const;
  // Bytes of the reply to the CONNECT request once all of it is in; 0 when more are needed.
  size_t ConnectReplySize() const;

  std::string host_;
  int port_;
  bool hasLogin_;
  std::string user_;
  Secret password_;
  Step step_ = Step::kSocksGreeting;
  bool targetRefused_ = false;
  Bytes out_;
  Bytes in_;
};

// The text of a SOCKS5 reply code ("connection refused" for 05).
std::string Socks5ReplyText(uint8_t rep);

}  // namespace qp::proxy
