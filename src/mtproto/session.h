// One MTProto 2.0 session under one authorization key: message ids and sequence numbers,
// encryption of outgoing messages, and every check on incoming ones.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "wire/container.h"
#include "wire/msg_id.h"

namespace qp::mtproto {

// Message ids, containers and envelopes are shared with the sandbox (src/wire).
using wire::Message;
using wire::MsgIdForTime;
using wire::SystemUnixNanos;
using wire::UnixClock;

class Session {
 public:
  Session(Bytes authKey, int64_t salt, int64_t sessionId, UnixClock clock = {});

  const Bytes& authKey() const { return authKey_; }
  int64_t sessionId() const { return sessionId_; }
  int64_t salt() const { return salt_; }
  void set_salt(int64_t salt) { salt_ = salt; }

  // Server time minus local time. Setting it marks the clock as synchronized, which turns on
  // the time window check, and lets message ids start again from the corrected time.
  void SetTimeOffset(int64_t offsetNanos);
  // Takes the server's time from one of its msg_ids (bad_msg_notification 16/17).
  void SyncTime(int64_t serverMsgId);
  bool timeSynced() const { return timeSynced_; }
  int64_t timeOffsetNanos() const { return offsetNanos_; }

  // Strictly increasing client msg_ids (divisible by 4).
  int64_t NextMsgId();
  // 2n+1 for content-related messages (then n grows), 2n otherwise.
  int32_t NextSeqNo(bool contentRelated);

  // salt, session_id, msg_id, seq_no, length, body, padding -> auth_key_id + msg_key + data.
  // Empty `padding` draws the minimal random padding.
  Bytes Seal(int64_t msgId, int32_t seqNo, BytesView body, BytesView padding = {}) const;

  // Decrypts a server packet and checks length, auth_key_id, msg_key, session_id, the length
  // field, the padding (12..1024) and that the msg_id is odd. Any failure rejects it.
  Result<Message> Open(BytesView packet) const;

  // Replay and time checks for one server msg_id (inner messages of a container each count).
  // Registers the id; false when it repeats one of the last ids, is older than all of them,
  // or (once the clock is synchronized) lies more than 300 s back or 30 s ahead.
  bool Fresh(int64_t serverMsgId, bool exemptFromTime = false);

 private:
  int64_t Now() const { return clock_() + offsetNanos_; }

  Bytes authKey_;
  int64_t salt_;
  int64_t sessionId_;
  UnixClock clock_;
  int64_t offsetNanos_ = 0;
  bool timeSynced_ = false;
  wire::MsgIdClock msgIds_;
  int32_t contentSent_ = 0;
  std::deque<int64_t> recent_;
  std::set<int64_t> recentSet_;
};

using wire::EncodeContainer;
using wire::ParseContainer;

}  // namespace qp::mtproto
