// Client side of an HTTP CONNECT tunnel (RFC 9110 section 9.3.6) with an optional Basic login.
// Any 2xx status opens the tunnel; the bytes after the header block already belong to it.
// Interim 1xx answers before it are skipped.
#pragma once

#include <string>

#include "proxy/handshake.h"
#include "proxy/settings.h"

namespace qp::proxy {

class HttpConnectHandshake : public Handshake {
 public:
  // `host` is the target's address (IPv6 without brackets).
  HttpConnectHandshake(const std::string& host, int port, bool hasLogin, const std::string& user,
                       const Secret& password);

  Bytes TakeOutput() override { return std::exchange(out_, Bytes()); }
  Result<bool> Feed(BytesView in) override;
  Step step() const override { return step_; }
  Bytes TakeLeftover() override { return std::exchange(in_, Bytes()); }
  bool TargetRefused() const override { return targetRefused_; }

 private:
  Step step_ = Step::kHttpConnect;
  bool targetRefused_ = false;
  Bytes out_;
  Bytes in_;
};

}  // namespace qp::proxy
