#include "proxy/http_connect.h"

#include "json/base64.h"

namespace qp::proxy {
namespace {

// A proxy's header block larger than this is not an answer to CONNECT.
constexpr size_t kMaxHeaders = 16 * 1024;

// The reason phrase as far as it is plain printable text, at most 64 characters.
std::string Printable(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 64) break;
    if (c < 0x20 || c > 0x7e) break;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Error Refused(std::string text) { return Error(ErrorKind::kRefused, std::move(text)); }

}  // namespace

HttpConnectHandshake::HttpConnectHandshake(const std::string& host, int port, bool hasLogin,
                                           const std::string& user, const Secret& password) {
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  target += ":" + std::to_string(port);
  out_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (hasLogin) {
    std::string login = user + ":" + password.bytes();
    out_ += "Proxy-Authorization: Basic " + json::Base64Encode(login) + "\r\n";
    volatile char* p = login.data();
    for (size_t i = 0; i < login.size(); ++i) p[i] = 0;
  }
  out_ += "\r\n";
}

Result<bool> HttpConnectHandshake::Feed(BytesView data) {
  if (step_ == Step::kDone) {
    in_.append(data);
    return true;
  }
  in_.append(data);
  while (true) {
    size_t end = in_.find("\r\n\r\n");
    if (end == Bytes::npos) {
      if (in_.size() > kMaxHeaders) return Refused("http: the proxy's answer has no end of headers");
      return false;
    }
    std::string_view status(in_.data(), in_.find("\r\n"));
    // "HTTP/1.1 200 Connection established"
    if (!status.starts_with("HTTP/") || status.size() < 12 || status[8] != ' ') {
      return Refused("http: not an HTTP answer from the proxy");
    }
    std::string_view code = status.substr(9, 3);
    for (char c : code) {
      if (c < '0' || c > '9') return Refused("http: not an HTTP answer from the proxy");
    }
    // An interim answer (100 Continue and its kind) comes before the real one.
    if (code[0] == '1') {
      in_.erase(0, end + 4);
      continue;
    }
    std::string reason = status.size() > 13 ? Printable(status.substr(13)) : "";
    if (code[0] != '2') {
      std::string text = "http: " + std::string(code);
      if (!reason.empty()) text += " " + reason;
      // 401 and 407 refuse our login; any other status the target.
      if (code == "407") return Refused(text + (reason.empty() ? " (the proxy wants a login)" : ""));
      if (code == "401") return Refused(text);
      targetRefused_ = true;
      return Refused(text);
    }
    in_.erase(0, end + 4);
    step_ = Step::kDone;
    return true;
  }
}

}  // namespace qp::proxy
