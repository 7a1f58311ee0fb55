/*
 * Numbers and encrypts a client's outgoing messages, and decrypts and checks the server's. A
 * caller takes an id from NextMsgId and a number from NextSeqNo, then hands both to Seal. Open
 * checks one packet but records nothing, so repeat and time checks need a separate call to Fresh.
 * Ids and time checks share one corrected clock, local time plus offsetNanos_.
 */
#include "mtproto/session.h"

#include "crypto/crypto.h"
#include "tl/tl.h"
#include "wire/envelope.h"

namespace qp::mtproto {
namespace {

constexpr size_t kRecentIds = 500;
constexpr int64_t kNanos = 1'000'000'000;

}  // namespace

Session::Session(Bytes authKey, int64_t salt, int64_t sessionId, UnixClock clock)
    : authKey_(std::move(authKey)), salt_(salt), sessionId_(sessionId),
      clock_(clock ? std::move(clock) : SystemUnixNanos) {}

void Session::SetTimeOffset(int64_t offsetNanos) {
  offsetNanos_ = offsetNanos;
  timeSynced_ = true;
  msgIds_.Restart();
}

void Session::SyncTime(int64_t serverMsgId) {
  // Subtracts the raw clock, not Now(), so that an earlier offset is not counted twice.
  SetTimeOffset(wire::MsgIdUnixNanos(serverMsgId) - clock_());
}

int64_t Session::NextMsgId() {
  return msgIds_.Next(Now());
}

int32_t Session::NextSeqNo(bool contentRelated) {
  if (!contentRelated) return contentSent_ * 2;
  return contentSent_++ * 2 + 1;
}

Bytes Session::Seal(int64_t msgId, int32_t seqNo, BytesView body, BytesView padding) const {
  Bytes random = padding.empty() ? crypto::RandomBytes(wire::MinPadding(body.size())) : Bytes();
  Bytes plain = wire::EncodeInnerMessage(salt_, sessionId_, msgId, seqNo, body, padding.empty() ? random : padding);
  return crypto::EncryptMessage(authKey_, plain, 0);
}

Result<Message> Session::Open(BytesView packet) const {
  auto plain = crypto::DecryptMessage(authKey_, packet, 8);
  if (!plain) return Error("message rejected: " + plain.error().text);
  auto parsed = wire::DecodeInnerMessage(*plain);
  if (!parsed) return Error("message rejected: " + parsed.error().text);
  if (parsed->sessionId != sessionId_) return Error("message rejected: wrong session id");
  if ((parsed->msgId & 1) == 0) return Error("message rejected: even msg_id");
  return Message{parsed->msgId, parsed->seqNo, Bytes(parsed->body)};
}

bool Session::Fresh(int64_t serverMsgId, bool exemptFromTime) {
  if (recentSet_.count(serverMsgId)) return false;
  // The set is ordered, so begin() is the smallest remembered id. With the window full, an id
  // below it may be one already forgotten, so it is refused.
  if (recent_.size() >= kRecentIds && serverMsgId < *recentSet_.begin()) return false;
  if (timeSynced_ && !exemptFromTime) {
    if (wire::CheckMsgIdTime(serverMsgId, Now() / kNanos) != wire::MsgIdTime::kFresh) return false;
  }
  // Only accepted ids get here. The deque keeps arrival order for eviction and the set answers
  // lookups, so both must hold the same ids.
  recent_.push_back(serverMsgId);
  recentSet_.insert(serverMsgId);
  if (recent_.size() > kRecentIds) {
    recentSet_.erase(recent_.front());
    recent_.pop_front();
  }
  return true;
}

}  // namespace qp::mtproto
