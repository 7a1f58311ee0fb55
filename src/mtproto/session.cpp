#include "mtproto/session.h"

#include <chrono>

#include "crypto/crypto.h"
#include "mtproto/wire.h"
#include "tl/tl.h"

namespace qp::mtproto {
namespace {

constexpr size_t kRecentIds = 500;
constexpr int64_t kNanos = 1'000'000'000;
constexpr size_t kMaxContainerMessages = 1024;

}  // namespace

int64_t SystemUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t MsgIdForTime(int64_t unixNanos) {
  int64_t sec = unixNanos / kNanos;
  int64_t frac = unixNanos % kNanos;
  if (frac < 0) {
    frac += kNanos;
    sec -= 1;
  }
  uint64_t low = (static_cast<uint64_t>(frac) << 32) / kNanos;
  uint64_t id = (static_cast<uint64_t>(sec) << 32) | (low & 0xfffffffcu);
  if ((id & 0xffffffffu) == 0) id |= 4;
  return static_cast<int64_t>(id);
}

Session::Session(Bytes authKey, int64_t salt, int64_t sessionId, UnixClock clock)
    : authKey_(std::move(authKey)), salt_(salt), sessionId_(sessionId),
      clock_(clock ? std::move(clock) : SystemUnixNanos) {}

void Session::SetTimeOffset(int64_t offsetNanos) {
  offsetNanos_ = offsetNanos;
  timeSynced_ = true;
  lastMsgId_ = 0;
}

void Session::SyncTime(int64_t serverMsgId) {
  uint64_t id = static_cast<uint64_t>(serverMsgId);
  int64_t serverNanos = static_cast<int64_t>(id >> 32) * kNanos +
                        static_cast<int64_t>(((id & 0xffffffffu) * kNanos) >> 32);
  SetTimeOffset(serverNanos - clock_());
}

int64_t Session::NextMsgId() {
  int64_t id = MsgIdForTime(Now());
  if (id <= lastMsgId_) id = lastMsgId_ + 4;
  lastMsgId_ = id;
  return id;
}

int32_t Session::NextSeqNo(bool contentRelated) {
  if (!contentRelated) return contentSent_ * 2;
  return contentSent_++ * 2 + 1;
}

Bytes Session::Seal(int64_t msgId, int32_t seqNo, BytesView body, BytesView padding) const {
  Bytes plain;
  size_t minPad = 12 + ((16 - (32 + body.size() + 12) % 16) % 16);
  plain.reserve(32 + body.size() + std::max(minPad, padding.size()));
  PutLong(plain, salt_);
  PutLong(plain, sessionId_);
  PutLong(plain, msgId);
  PutInt(plain, seqNo);
  PutInt(plain, static_cast<int32_t>(body.size()));
  plain.append(body);
  plain.append(padding.empty() ? crypto::RandomBytes(minPad) : Bytes(padding));
  return crypto::EncryptMessage(authKey_, plain, 0);
}

Result<Message> Session::Open(BytesView packet) const {
  auto plain = crypto::DecryptMessage(authKey_, packet, 8);
  if (!plain) return Error("message rejected: " + plain.error().text);
  auto parsed = crypto::ParsePlainMessage(*plain);
  if (!parsed) return Error("message rejected: " + parsed.error().text);
  if (parsed->sessionId != sessionId_) return Error("message rejected: wrong session id");
  if ((parsed->msgId & 1) == 0) return Error("message rejected: even msg_id");
  return Message{parsed->msgId, parsed->seqNo, Bytes(parsed->body)};
}

bool Session::Fresh(int64_t serverMsgId, bool exemptFromTime) {
  if (recentSet_.count(serverMsgId)) return false;
  if (recent_.size() >= kRecentIds && serverMsgId < *recentSet_.begin()) return false;
  if (timeSynced_ && !exemptFromTime) {
    int64_t now = Now() / kNanos;
    int64_t t = static_cast<int64_t>(static_cast<uint64_t>(serverMsgId) >> 32);
    if (t < now - 300 || t > now + 30) return false;
  }
  recent_.push_back(serverMsgId);
  recentSet_.insert(serverMsgId);
  if (recent_.size() > kRecentIds) {
    recentSet_.erase(recent_.front());
    recent_.pop_front();
  }
  return true;
}

Bytes EncodeContainer(const std::vector<Message>& messages) {
  Bytes out;
  PutUInt(out, kMsgContainer);
  PutInt(out, static_cast<int32_t>(messages.size()));
  for (const Message& m : messages) {
    PutLong(out, m.msgId);
    PutInt(out, m.seqNo);
    PutInt(out, static_cast<int32_t>(m.body.size()));
    out.append(m.body);
  }
  return out;
}

Result<std::vector<Message>> ParseContainer(BytesView body) {
  tl::Reader r(body);
  auto id = r.UInt();
  if (!id || *id != kMsgContainer) return Error("container: not a container");
  auto count = r.Int();
  if (!count || *count < 0 || static_cast<size_t>(*count) > kMaxContainerMessages) {
    return Error("container: bad message count");
  }
  std::vector<Message> out;
  out.reserve(*count);
  for (int32_t i = 0; i < *count; ++i) {
    auto msgId = r.Long();
    auto seqNo = r.Int();
    auto len = r.Int();
    if (!msgId || !seqNo || !len) return Error("container: truncated");
    if (*len < 4 || *len % 4 != 0 || static_cast<size_t>(*len) > r.Remaining()) {
      return Error("container: bad message length");
    }
    auto inner = r.Raw(*len);
    if (!inner) return Error("container: truncated");
    if (PeekId(*inner) == kMsgContainer) return Error("container: nested container");
    out.push_back(Message{*msgId, *seqNo, std::move(*inner)});
  }
  if (r.Remaining() != 0) return Error("container: trailing bytes");
  return out;
}

}  // namespace qp::mtproto
