/*
 * Turns calls into sealed packets and received packets into completed calls. `sent_` records what
 * each outgoing msg_id stood for, so that a later answer, ack or rejection can be traced back to
 * its call. Sends end in EmitAll, which leaves packets in `out_` for TakeOutgoing; received
 * packets go through Process to Dispatch and one handler, which may itself send. The state has no
 * lock, so one thread at a time must drive the engine. FirstAttempt must come before a call's
 * first Send, because Tick counts the resend time from the slot start it sets.
 */
#include "mtproto/engine.h"

#include <algorithm>
#include <cstdio>

#include "crypto/crypto.h"
#include "mtproto/rpc_error.h"
#include "tl/ids.h"
#include "wire/endian.h"
#include "tl/tl.h"
#include "wire/gzip_packed.h"

namespace qp::mtproto {

using namespace tl::ids;  // the constructor ids encoded by hand
using wire::PutInt;
using wire::PutLong;
using wire::PutUInt;
using wire::ReadLong;
using wire::PeekId;
namespace {

constexpr size_t kRememberedMessages = 4096;
constexpr int32_t kMaxVectorCount = 8192;

Result<std::vector<int64_t>> ReadLongVector(tl::Reader& r) {
  auto id = r.UInt();
  auto count = r.Int();
  // The count is checked before it sizes the reserve: a negative one would convert to a huge size,
  // and more than 8192 ids are refused even if they are all present.
  if (!id || !count || *id != kVector || *count < 0 || *count > kMaxVectorCount) {
    return Error("malformed vector");
  }
  std::vector<int64_t> out;
  out.reserve(*count);
  for (int32_t i = 0; i < *count; ++i) {
    auto v = r.Long();
    if (!v) return Error("malformed vector");
    out.push_back(*v);
  }
  return out;
}

// msgs_ack or msg_resend_req: the constructor and a Vector<long> of msg_ids.
Bytes IdsMessage(uint32_t constructor, const std::vector<int64_t>& ids) {
  Bytes b;
  PutUInt(b, constructor);
  PutUInt(b, kVector);
  PutInt(b, static_cast<int32_t>(ids.size()));
  for (int64_t id : ids) PutLong(b, id);
  return b;
}

// Unpacks a gzip_packed body; other bodies come back unchanged.
Result<Bytes> Unpack(BytesView body) {
  if (PeekId(body) != kGzipPacked) return Bytes(body);
  return wire::UnpackGzipPacked(body);
}

}  // namespace

Error RetryLimitError(int attempts, const std::optional<Error>& cause) {
  // The fixed text takes 50 characters and the longest int 11, so the message fits whole.
  char text[96];
  std::snprintf(text, sizeof text, "retryUntilAck: retry limit reached after %d attempts", attempts);
  if (!cause) return Error(text);
  return Error(std::string(text) + ": " + cause->text);
}

void FirstAttempt(Call& call, TimePoint now) {
  call.delivery = Call::Delivery{};
  call.delivery.attempts = 1;
  call.delivery.slotStart = now;
}

// The limit is tested before counting: with 5 attempts allowed, FirstAttempt uses one, this grants
// four more, and the next request fails the call. `lastCause` survives from slot to slot so that
// this failure can name it.
bool NextAttempt(Call& call, TimePoint now, const Timings& timings) {
  Call::Delivery& d = call.delivery;
  if (d.attempts >= timings.maxAttempts) {
    call.Complete(RetryLimitError(timings.maxAttempts, d.lastCause));
    return false;
  }
  d.attempts++;
  d.slotStart = now;
  d.sentInSlot = false;
  d.acked = false;
  return true;
}

Engine::Engine(Session session, const Timings& timings, TimePoint now)
    : session_(std::move(session)), timings_(timings), now_(now), nextPing_(now + timings.ping) {}

void Engine::Send(const CallPtr& call, TimePoint now) { SendTogether({call}, now); }

void Engine::SendTogether(const std::vector<CallPtr>& calls, TimePoint now) {
  now_ = now;
  std::vector<Outgoing> items;
  for (const CallPtr& call : calls) {
    if (call->done()) continue;
    // Resends come through here too; without the search a call would be listed twice and TakeCalls
    // would hand it out twice.
    if (std::find(calls_.begin(), calls_.end(), call) == calls_.end()) calls_.push_back(call);
    call->delivery.sentInSlot = true;
    call->delivery.acked = false;
    items.push_back(Outgoing{Sent::kCall, call, &call->body(), true});
  }
  if (!items.empty()) EmitAll(items);
}

int64_t Engine::Emit(Sent::Kind kind, const CallPtr& call, const Bytes& body,
                     bool contentRelated) {
  return EmitAll({Outgoing{kind, call, &body, contentRelated}}).front();
}

std::vector<int64_t> Engine::EmitAll(const std::vector<Outgoing>& items) {
  std::vector<Message> batch;
  std::vector<int64_t> innerIds;
  std::vector<int64_t> ids;
  // Waiting acks go first in the batch, so even a single call then travels in a container. The ack
  // message's id is left out of `ids`, which is why Emit can take the front one as its own.
  if (!pendingAcks_.empty() && items.front().kind != Sent::kAcks) {
    int64_t ackId = session_.NextMsgId();
    batch.push_back(Message{ackId, session_.NextSeqNo(false), IdsMessage(kMsgsAck, pendingAcks_)});
    // The acknowledged ids are copied here before the list is cleared, so that ResendMessage can
    // queue them again if the server rejects this message.
    Remember(ackId, Sent{Sent::kAcks, nullptr, pendingAcks_});
    innerIds.push_back(ackId);
    pendingAcks_.clear();
  }
  for (const Outgoing& item : items) {
    int64_t msgId = session_.NextMsgId();
    batch.push_back(Message{msgId, session_.NextSeqNo(item.contentRelated), *item.body});
    Remember(msgId, Sent{item.kind, item.call, {}});
    innerIds.push_back(msgId);
    ids.push_back(msgId);
  }

  if (batch.size() == 1) {
    out_.push_back(session_.Seal(batch[0].msgId, batch[0].seqNo, batch[0].body));
  } else {
    int64_t containerId = session_.NextMsgId();
    int32_t seqNo = session_.NextSeqNo(false);
    out_.push_back(session_.Seal(containerId, seqNo, EncodeContainer(batch)));
    // Keeping the inner ids lets an ack or a rejection that names the container reach each message
    // in it.
    Remember(containerId, Sent{Sent::kContainer, nullptr, std::move(innerIds)});
  }
  return ids;
}

// The map is ordered by msg_id, so the lowest ids are forgotten first. An answer that arrives for
// a forgotten id is ignored.
void Engine::Remember(int64_t msgId, Sent sent) {
  sent_[msgId] = std::move(sent);
  while (sent_.size() > kRememberedMessages) sent_.erase(sent_.begin());
}

void Engine::QueueAck(int64_t msgId, TimePoint now) {
  // The time is set only when the list was empty, so the flush delay runs from the oldest waiting
  // ack and later ones cannot put it off.
  if (pendingAcks_.empty()) firstAckAt_ = now;
  pendingAcks_.push_back(msgId);
}

void Engine::FlushAcks() {
  if (pendingAcks_.empty()) return;
  Bytes acks = IdsMessage(kMsgsAck, pendingAcks_);
  std::vector<int64_t> ids = std::move(pendingAcks_);
  pendingAcks_.clear();
  int64_t msgId = Emit(Sent::kAcks, nullptr, acks, false);
  // EmitAll remembers its items without ids, so they are filled in afterwards; otherwise a
  // rejected ack message would lose its acks.
  sent_[msgId].ids = std::move(ids);
}

void Engine::SendPing(TimePoint now) {
  int64_t pingId = nextPingId_++;
  Bytes body;
  PutUInt(body, kPingDelayDisconnect);
  PutLong(body, pingId);
  PutInt(body, timings_.pingDisconnectDelay);
  pingOutstanding_ = pingId;
  nextPing_ = now + timings_.ping;
  Emit(Sent::kPing, nullptr, body, true);
}

Status Engine::Receive(BytesView packet, TimePoint now) {
  now_ = now;
  auto m = session_.Open(packet);
  QP_TRY(m);
  QP_TRY(Process(*m, true));
  // With the default of 16, the seventeenth waiting ack forces a flush. Smaller numbers wait for
  // other outgoing messages or for Tick.
  if (pendingAcks_.size() > timings_.maxPendingAcks) FlushAcks();
  return Status::Ok();
}

Status Engine::OnContainer(const Message& m, bool top) {
  if (!top) return Error("message rejected: nested container");
  auto inner = ParseContainer(m.body);
  if (!inner) return Error("message rejected: " + inner.error().text);
  // All ids are checked before any message is processed, so a bad id in the last place rejects the
  // container before the earlier messages take effect.
  for (const Message& msg : *inner) {
    if ((msg.msgId & 1) == 0) return Error("message rejected: even msg_id in a container");
  }
  for (const Message& msg : *inner) QP_TRY(Process(msg, false));
  return Status::Ok();
}

Status Engine::Process(const Message& m, bool top) {
  if (PeekId(m.body) == kMsgContainer) return OnContainer(m, top);
  auto body = Unpack(m.body);
  if (!body) return Error("message rejected: " + body.error().text);
  if (body->size() < 4) return Error("message rejected: empty body");
  bool exempt = RefersToSent(*body);
  // A message turned down here ends without an error, so a repeat neither runs its handler again
  // nor closes the connection.
  if (!session_.Fresh(m.msgId, exempt)) return Status::Ok();
  // In MTProto an odd seq_no marks a content-related message, which has to be acknowledged.
  // Queuing before Dispatch lets the ack ride along with whatever the handler sends.
  if (m.seqNo & 1) QueueAck(m.msgId, now_);
  return Dispatch(m, *body);
}

bool Engine::RefersToSent(BytesView body) const {
  uint32_t id = PeekId(body);
  // Twelve bytes cover the 4-byte constructor and the 8-byte msg_id that is read next.
  if ((id != kBadServerSalt && id != kBadMsgNotification) || body.size() < 12) return false;
  return sent_.count(ReadLong(body.data() + 4)) > 0;
}

Status Engine::Dispatch(const Message& m, BytesView body) {
  tl::Reader r(body);
  uint32_t id = *r.UInt();  // Process made sure the body has its id
  switch (id) {
    case kRpcResult:
      OnRpcResult(body);
      return Status::Ok();
    case kMsgsAck:
      return OnMsgsAck(r);
    case kBadServerSalt:
      return OnBadServerSalt(r);
    case kBadMsgNotification:
      return OnBadMsgNotification(m, r);
    case kNewSessionCreated:
      return OnNewSessionCreated(r);
    case kPong:
      return OnPong(r);
    case kMsgDetailedInfo:
      return OnMsgDetailedInfo(r);
    case kMsgNewDetailedInfo:
      return OnMsgNewDetailedInfo(r);
    default:
      // Updates go to the handler; service messages this client has no use for are dropped.
      if (onUpdate_) onUpdate_(body);
      return Status::Ok();
  }
}

Status Engine::OnMsgsAck(tl::Reader& r) {
  auto ids = ReadLongVector(r);
  if (!ids) return Error("malformed msgs_ack");
  for (int64_t acked : *ids) OnAck(acked);
  return Status::Ok();
}

Status Engine::OnBadServerSalt(tl::Reader& r) {
  auto badId = r.Long();
  auto seq = r.Int();
  auto code = r.Int();
  auto salt = r.Long();
  if (!badId || !seq || !code || !salt) return Error("malformed bad_server_salt");
  // A notice about a message that is not remembered is ignored before its salt is taken.
  if (!sent_.count(*badId)) return Status::Ok();
  // The salt must change before the resend, which seals a new packet at once.
  session_.set_salt(*salt);
  ResendMessage(*badId, now_);
  return Status::Ok();
}

Status Engine::OnBadMsgNotification(const Message& m, tl::Reader& r) {
  auto badId = r.Long();
  auto seq = r.Int();
  auto code = r.Int();
  if (!badId || !seq || !code) return Error("malformed bad_msg_notification");
  if (!sent_.count(*badId)) return Status::Ok();
  // These codes mean a msg_id too low or too high, a sign of a wrong clock. The time is corrected
  // from the server's own msg_id first, because the resend below draws a new one.
  if (*code == 16 || *code == 17) session_.SyncTime(m.msgId);
  if (*code == 32 || *code == 33) {
    return Error("bad_msg_notification: sequence numbers out of step (code " +
                 std::to_string(*code) + ")");
  }
  ResendMessage(*badId, now_);
  return Status::Ok();
}

Status Engine::OnNewSessionCreated(tl::Reader& r) {
  auto first = r.Long();
  auto unique = r.Long();
  auto salt = r.Long();
  if (!first || !unique || !salt) return Error("malformed new_session_created");
  session_.set_salt(*salt);
  announced_ = true;
  // Answers to messages sent before the session began may have been lost with the old one.
  for (const CallPtr& call : std::vector<CallPtr>(calls_)) {
    if (call->done() || call->delivery.acked) continue;
    // With a first id of 100, a call sent only as message 96 goes out again, unless 96 travelled
    // inside a container numbered 100 or higher.
    if (!SentSince(call, *first)) Resend(call, now_);
  }
  return Status::Ok();
}

bool Engine::SentSince(const CallPtr& call, int64_t firstMsgId) const {
  for (auto it = sent_.lower_bound(firstMsgId); it != sent_.end(); ++it) {
    const Sent& sent = it->second;
    if (sent.call == call) return true;
    if (sent.kind != Sent::kContainer) continue;
    // The server names a container by its own msg_id, which follows those of its messages.
    for (int64_t inner : sent.ids) {
      // Inner ids are lower than their container's, so Remember may have dropped them while the
      // container is still known.
      auto found = sent_.find(inner);
      if (found != sent_.end() && found->second.call == call) return true;
    }
  }
  return false;
}

Status Engine::OnPong(tl::Reader& r) {
  auto msgId = r.Long();
  auto pingId = r.Long();
  if (!msgId || !pingId) return Error("malformed pong");
  // A pong for an earlier ping, or for a message no longer known, is no error but leaves the
  // current ping outstanding.
  if (pingOutstanding_ && *pingOutstanding_ == *pingId && sent_.count(*msgId)) {
    pingOutstanding_.reset();
  }
  return Status::Ok();
}

Status Engine::OnMsgDetailedInfo(tl::Reader& r) {
  auto msgId = r.Long();
  auto answerId = r.Long();
  if (!msgId || !answerId) return Error("malformed msg_detailed_info");
  auto it = sent_.find(*msgId);
  if (it != sent_.end() && it->second.call && !it->second.call->done()) {
    // The server has the request and its answer; ask for the answer again.
    it->second.call->delivery.acked = true;
    // Sent as kOther, this request is not repeated by ResendMessage if the server rejects it.
    Emit(Sent::kOther, nullptr, IdsMessage(kMsgResendReq, {*answerId}), false);
  } else {
    // The request is unknown or already finished, so the answer is acknowledged without being
    // fetched.
    QueueAck(*answerId, now_);
  }
  return Status::Ok();
}

Status Engine::OnMsgNewDetailedInfo(tl::Reader& r) {
  auto answerId = r.Long();
  if (!answerId) return Error("malformed msg_new_detailed_info");
  QueueAck(*answerId, now_);
  return Status::Ok();
}

void Engine::OnRpcResult(BytesView body) {
  if (body.size() < 12) return;
  int64_t reqId = ReadLong(body.data() + 4);
  auto it = sent_.find(reqId);
  if (it == sent_.end()) return;
  if (it->second.kind == Sent::kPing) {
    pingOutstanding_.reset();
    return;
  }
  // The pointer is copied because the entry is overwritten below while the call still has to be
  // completed. A second answer to the same message then finds no call and stops here.
  CallPtr call = it->second.call;
  if (!call) return;
  call->delivery.acked = true;
  // The message stays known (for late service messages about it); its call, which holds the
  // request and soon the answer, is let go.
  it->second = Sent{Sent::kOther, nullptr, {}};
  auto result = Unpack(body.substr(12));
  if (!result) {
    // An answer that cannot be decoded fails only its own call; the connection carries on.
    call->Complete(Wrap("decode answer", std::move(result).error()));
    return;
  }
  if (PeekId(*result) == kRpcError) {
    tl::Reader r(*result);
    (void)r.UInt();
    auto code = r.Int();
    auto message = r.String();
    if (!code || !message) {
      call->Complete(Error("decode answer: malformed rpc_error"));
      return;
    }
    call->Complete(RpcError(*code, *message));
    return;
  }
  call->Complete(std::move(*result));
}

void Engine::OnAck(int64_t msgId) {
  auto it = sent_.find(msgId);
  if (it == sent_.end()) return;
  if (it->second.kind == Sent::kContainer) {
    for (int64_t inner : it->second.ids) OnAck(inner);
    return;
  }
  // An ack only stops the timed resends; the call stays open until its rpc_result arrives.
  if (it->second.call) it->second.call->delivery.acked = true;
}

void Engine::Resend(const CallPtr& call, TimePoint now) {
  if (call->done()) return;
  if (NextAttempt(*call, now, timings_)) Send(call, now);
}

void Engine::ResendMessage(int64_t msgId, TimePoint now) {
  auto it = sent_.find(msgId);
  if (it == sent_.end()) return;
  // The entry is copied because sending calls Remember, which may erase it and leave `it`
  // dangling.
  Sent sent = it->second;
  switch (sent.kind) {
    case Sent::kCall:
      Resend(sent.call, now);
      break;
    case Sent::kAcks:
      for (int64_t id : sent.ids) QueueAck(id, now);
      break;
    case Sent::kPing:
      SendPing(now);
      break;
    case Sent::kContainer:
      // For a container of acks and two calls, the acks are queued first, the first call then
      // carries them in a new container, and the second goes out alone.
      for (int64_t inner : sent.ids) ResendMessage(inner, now);
      break;
    case Sent::kOther:
      break;
  }
}

Status Engine::Tick(TimePoint now) {
  now_ = now;
  for (const CallPtr& call : std::vector<CallPtr>(calls_)) {
    const Call::Delivery& d = call->delivery;
    // With the defaults and prompt ticks, a call first sent at 0 s and never acknowledged goes out
    // again at 5, 10, 15 and 20 s and fails at 25 s.
    if (!call->done() && !d.acked && now >= d.slotStart + timings_.resend) Resend(call, now);
  }
  // Removal follows the resends, so a call that has just reached its limit leaves the list in the
  // same tick.
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(),
                              [](const CallPtr& c) { return c->done(); }),
               calls_.end());
  if (!pendingAcks_.empty() && (pendingAcks_.size() > timings_.maxPendingAcks ||
                                now >= firstAckAt_ + timings_.ackFlush)) {
    FlushAcks();
  }
  if (now >= nextPing_) {
    // The next ping's due time doubles as the deadline of the last one: at 60 s intervals, a ping
    // sent at 60 s and unanswered at 120 s ends the connection.
    if (pingOutstanding_) return Error("ping: no answer from the server");
    SendPing(now);
  }
  return Status::Ok();
}

// The times mirror the conditions in Tick; a timed task added there needs its due time here too,
// or the caller may sleep past it.
TimePoint Engine::NextWake() const {
  TimePoint wake = nextPing_;
  for (const CallPtr& call : calls_) {
    if (!call->done() && !call->delivery.acked) {
      wake = std::min(wake, call->delivery.slotStart + timings_.resend);
    }
  }
  if (!pendingAcks_.empty()) wake = std::min(wake, firstAckAt_ + timings_.ackFlush);
  return wake;
}

std::vector<Bytes> Engine::TakeOutgoing() { return std::exchange(out_, {}); }

std::vector<CallPtr> Engine::TakeCalls() {
  std::vector<CallPtr> open;
  for (const CallPtr& call : calls_) {
    if (!call->done()) {
      // An ack from this connection must not carry over, since an acked call is passed over by
      // timed resends. The attempt count is kept, so the limit spans connections.
      call->delivery.acked = false;
      open.push_back(call);
    }
  }
  calls_.clear();
  return open;
}

}  // namespace qp::mtproto
