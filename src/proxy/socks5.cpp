/*
 * Carries out the client's half of a SOCKS5 handshake on byte buffers alone; the caller does the
 * reading and writing. The constructor queues the greeting in out_, TakeOutput hands it over, and
 * each Feed adds the proxy's bytes to in_ and advances step_ as far as they reach. Every step
 * removes exactly its own reply and queues the next request. Once step_ is kDone, what remains in
 * in_ belongs to the tunnel and is fetched with TakeLeftover.
 */
#include "proxy/socks5.h"

#include "proxy/address.h"

namespace qp::proxy {
namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kNoAcceptable = 0xff;

// The proxy's own refusals: not one of them changes when asked again.
Error Fail(const std::string& what) { return Error(ErrorKind::kRefused, "socks5: " + what); }

// char may be signed: without the cast a byte of 0xff could read as -1 and never equal
// kNoAcceptable.
uint8_t At(const Bytes& b, size_t i) { return static_cast<uint8_t>(b[i]); }

}  // namespace

std::string_view StepName(Step step) {
  switch (step) {
    case Step::kSocksGreeting: return "socks5: greeting";
    case Step::kSocksLogin: return "socks5: login";
    case Step::kSocksConnect: return "socks5: connect";
    case Step::kHttpConnect: return "http: CONNECT";
    case Step::kTlsHello: return "mtproxy: fake-TLS hello";
    case Step::kDone: return "tunnel";
  }
  return "";
}

std::string Socks5ReplyText(uint8_t rep) {
  switch (rep) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "reply code " + std::to_string(rep);
}

Socks5Handshake::Socks5Handshake(std::string host, int port, bool hasLogin, std::string user,
                                 Secret password)
    : host_(std::move(host)), port_(port), hasLogin_(hasLogin), user_(std::move(user)),
      password_(std::move(password)) {
  // The greeting is version, number of methods, methods: 05 02 00 02 with a login, 05 01 00
  // without.
  out_ = {static_cast<char>(kVersion)};
  if (hasLogin_) {
    out_ += {'\x02', static_cast<char>(kNoAuth), static_cast<char>(kUserPass)};
  } else {
    out_ += {'\x01', static_cast<char>(kNoAuth)};
  }
}

Bytes Socks5Handshake::TakeOutput() { return std::exchange(out_, Bytes()); }

// Meant for after Feed has returned true; earlier it would take away part of an unfinished reply.
Bytes Socks5Handshake::TakeLeftover() { return std::exchange(in_, Bytes()); }

// Picks the address type from the form of host_: 1 for IPv4, 4 for IPv6, 3 for a name with its
// length in front. The port goes high byte first, so 1080 (0x0438) becomes 04 38.
Bytes Socks5Handshake::ConnectRequest() const {
  Bytes r = {static_cast<char>(kVersion), '\x01', '\x00'};
  if (auto v4 = ParseIpv4(host_)) {
    r += '\x01';
    r += *v4;
  } else if (auto v6 = ParseIpv6(host_)) {
    r += '\x04';
    r += *v6;
  } else {
    r += '\x03';
    // The length is a single byte, so the count and the copied text are both capped at 255 and
    // stay in step.
    r += static_cast<char>(std::min<size_t>(host_.size(), 255));
    r += host_.substr(0, 255);
  }
  r += static_cast<char>((port_ >> 8) & 0xff);
  r += static_cast<char>(port_ & 0xff);
  return r;
}

size_t Socks5Handshake::ConnectReplySize() const {
  // The fifth byte is needed because it holds the length of a domain name. IPv4 gives 4 + 4 + 2 =
  // 10 bytes, a name of 9 characters 4 + (1 + 9) + 2 = 16. An unknown type yields the largest
  // size_t as a marker.
  if (in_.size() < 5) return 0;
  size_t addr;
  switch (At(in_, 3)) {
    case 1: addr = 4; break;
    case 4: addr = 16; break;
    case 3: addr = 1 + At(in_, 4); break;
    default: return static_cast<size_t>(-1);
  }
  size_t total = 4 + addr + 2;
  return in_.size() >= total ? total : 0;
}

// Returns false when more bytes are needed, true when the tunnel is open. The loop lets one chunk
// complete several steps, and a partial reply stays in in_ for the next call.
Result<bool> Socks5Handshake::Feed(BytesView data) {
  in_.append(data);
  while (true) {
    switch (step_) {
      case Step::kSocksGreeting: {
        if (in_.size() < 2) return false;
        if (At(in_, 0) != kVersion) return Fail("not a SOCKS5 server (wrong version in its reply)");
        uint8_t method = At(in_, 1);
        in_.erase(0, 2);
        if (method == kNoAcceptable) {
          return Fail(hasLogin_ ? "the proxy accepts none of the offered methods (no login, user name and password)"
                                : "the proxy requires a login");
        }
        // A login method picked without a login on offer falls through to the error below.
        if (method == kUserPass && hasLogin_) {
          out_ += '\x01';
          out_ += static_cast<char>(user_.size());
          out_ += user_;
          out_ += static_cast<char>(password_.size());
          out_ += password_.bytes();
          step_ = Step::kSocksLogin;
        } else if (method == kNoAuth) {
          out_ += ConnectRequest();
          step_ = Step::kSocksConnect;
        } else {
          return Fail("the proxy chose a method that was not offered (" + std::to_string(method) + ")");
        }
        break;
      }
      case Step::kSocksLogin: {
        if (in_.size() < 2) return false;
        uint8_t status = At(in_, 1);
        in_.erase(0, 2);
        if (status != 0) return Fail("login refused");
        out_ += ConnectRequest();
        step_ = Step::kSocksConnect;
        break;
      }
      case Step::kSocksConnect: {
        if (in_.size() < 2) return false;
        if (At(in_, 0) != kVersion) return Fail("not a SOCKS5 server (wrong version in its reply)");
        // Two bytes are enough to know of a refusal, so it is reported without waiting for the
        // address. The flag sets it apart from a failed greeting or login.
        if (At(in_, 1) != 0) {
          targetRefused_ = true;
          return Fail("connect: " + Socks5ReplyText(At(in_, 1)));
        }
        size_t size = ConnectReplySize();
        if (size == static_cast<size_t>(-1)) return Fail("reply with an unknown address type");
        if (size == 0) return false;
        // Only the reply is removed; the target's first bytes may have come in the same chunk.
        in_.erase(0, size);
        step_ = Step::kDone;
        return true;
      }
      default:
        return true;
    }
  }
}

}  // namespace qp::proxy
