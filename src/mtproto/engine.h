// The message layer of one encrypted session on one connection: sends calls (with pending
// acknowledgements riding along in a container), routes rpc_result answers, applies the
// service messages (acks, salts, time corrections, new sessions, pongs), resends calls that
// stay unacknowledged, and keeps the connection alive with pings. It does no I/O: the
// connection feeds it packets and the time and writes out what it produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "mtproto/call.h"
#include "mtproto/session.h"

namespace qp::tl {
class Reader;
}  // namespace qp::tl

namespace qp::mtproto {

struct Timings {
  std::chrono::milliseconds resend{5000};   // an unacknowledged call is sent again after this
  int maxAttempts = 5;                      // ... at most this many times in all
  std::chrono::milliseconds ackFlush{30000};
  size_t maxPendingAcks = 16;
  std::chrono::milliseconds ping{60000};
  int32_t pingDisconnectDelay = 75;         // seconds, for ping_delay_disconnect
};

// "retryUntilAck: retry limit reached after <n> attempts" (n in decimal), followed by ": " and the cause's text
// when there is one. The cause lends only its text: the result never carries RPC details.
Error RetryLimitError(int attempts, const std::optional<Error>& cause = std::nullopt);

// Starts a call's first resend slot.
void FirstAttempt(Call& call, TimePoint now);
// Starts the call's next resend slot; once the limit is reached the call fails with
// RetryLimitError (naming delivery.lastCause) and false comes back.
bool NextAttempt(Call& call, TimePoint now, const Timings& timings);

class Engine {
 public:
  Engine(Session session, const Timings& timings, TimePoint now);

  Session& session() { return session_; }
  // Called with the body of every message that is neither an rpc_result nor a service message
  // (updates), unpacked, on the thread that calls Receive. Without a handler they are dropped.
  using UpdateHandler = std::function<void(BytesView body)>;
  void SetUpdateHandler(UpdateHandler handler) { onUpdate_ = std::move(handler); }
  // Set once the server announced the session (new_session_created).
  bool sessionAnnounced() const { return announced_; }

  // Sends the call as a new message. Attempts are counted by the caller (FirstAttempt /
  // NextAttempt); resends the engine decides on itself are counted here.
  void Send(const CallPtr& call, TimePoint now);
  // Sends the calls (those not done) as one packet: a container of new messages, in order.
  void SendTogether(const std::vector<CallPtr>& calls, TimePoint now);
  // One packet from the server (not a 4-byte transport error). An error means the packet
  // failed a check or the session is out of step: the connection must be closed.
  Status Receive(BytesView packet, TimePoint now);
  // Resends, acknowledgements and pings that are due. An error (an unanswered ping) means
  // the connection is dead.
  Status Tick(TimePoint now);
  // When Tick next has work.
  TimePoint NextWake() const;

  // Encrypted packets to write, in order.
  std::vector<Bytes> TakeOutgoing();
  // The calls not yet answered, for sending again on another connection.
  std::vector<CallPtr> TakeCalls();

 private:
  struct Sent {
    enum Kind { kCall, kAcks, kPing, kContainer, kOther } kind = kOther;
    CallPtr call;
    std::vector<int64_t> ids;  // acknowledged ids (kAcks) or inner msg_ids (kContainer)
  };

  // A message as received: `top` when it is not inside a container. Drops messages the
  // session has seen, queues acknowledgements and hands the rest to Dispatch.
  Status Process(const Message& m, bool top);
  // msg_container: checks it (not nested, odd inner msg_ids) and processes each message.
  Status OnContainer(const Message& m, bool top);
  // One message that is not a container; one handler per kind. Each handler reads the body
  // after its constructor id from `r`; an error (a malformed body, sequence numbers out of
  // step) means the connection must be closed.
  Status Dispatch(const Message& m, BytesView body);
  void OnRpcResult(BytesView body);  // completes the call it answers
  Status OnMsgsAck(tl::Reader& r);
  Status OnBadServerSalt(tl::Reader& r);             // takes the salt, resends the message
  Status OnBadMsgNotification(const Message& m, tl::Reader& r);
  Status OnNewSessionCreated(tl::Reader& r);         // resends calls older than the session
  Status OnPong(tl::Reader& r);
  Status OnMsgDetailedInfo(tl::Reader& r);
  Status OnMsgNewDetailedInfo(tl::Reader& r);
  void OnAck(int64_t msgId);
  void ResendMessage(int64_t msgId, TimePoint now);
  void Resend(const CallPtr& call, TimePoint now);
  void SendPing(TimePoint now);
  void FlushAcks();
  void QueueAck(int64_t msgId, TimePoint now);
  struct Outgoing {
    Sent::Kind kind;
    CallPtr call;
    const Bytes* body;  // not owned; outlives the EmitAll call
    bool contentRelated;
  };
  // Appends the pending acks (if any) and `body`, then seals them as one packet; returns the
  // body's msg_id.
  int64_t Emit(Sent::Kind kind, const CallPtr& call, const Bytes& body, bool contentRelated);
  // The same for several messages (items is not empty); returns their msg_ids in order.
  std::vector<int64_t> EmitAll(const std::vector<Outgoing>& items);
  // Whether `call` went out in a message, or inside a container, whose msg_id is at least
  // `firstMsgId` (the first message of a new session).
  bool SentSince(const CallPtr& call, int64_t firstMsgId) const;
  void Remember(int64_t msgId, Sent sent);
  bool RefersToSent(BytesView serviceBody) const;

  Session session_;
  Timings timings_;
  TimePoint now_;
  bool announced_ = false;
  std::vector<CallPtr> calls_;
  std::map<int64_t, Sent> sent_;
  std::vector<int64_t> pendingAcks_;
  TimePoint firstAckAt_{};
  std::optional<int64_t> pingOutstanding_;  // ping_id
  int64_t nextPingId_ = 1;
  TimePoint nextPing_;
  std::vector<Bytes> out_;
  UpdateHandler onUpdate_;
};

}  // namespace qp::mtproto
