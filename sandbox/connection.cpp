/*
 * Turns one incoming transport payload into a Step of outputs, sending and hanging up nothing
 * itself. An encrypted packet is opened with its stored key, offered to the transport faults, then
 * matched to a session; its messages are handled in order and leave their replies in a Batch,
 * which is sealed at the end into at most two packets, one for now and one delayed. The order
 * matters: salt and id checks come before anything is remembered or executed, and sealing comes
 * last because handling may change the key record. Keys, salts, fault rules and the log live in
 * the World, while sessions, their seen ids and cached answers belong to this connection.
 */
#include "connection.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "request.h"
#include "common/hex.h"
#include "tl/names.h"
#include "tl/ids.h"
#include "tl/tl.h"
#include "wire/container.h"
#include "wire/envelope.h"
#include "wire/gzip_packed.h"
#include "wire/transport_error.h"

namespace qp::sandbox {
namespace {

using tl::ids::kMsgContainer;
using tl::ids::kMsgsAck;
using tl::ids::kPing;
using tl::ids::kPingDelayDisconnect;
using tl::ids::kPong;
using tl::ids::kGzipPacked;
using tl::ids::kRpcResult;
using tl::ids::kRpcError;
using tl::ids::kBadMsgNotification;
using tl::ids::kBadServerSalt;
using tl::ids::kNewSessionCreated;
using tl::ids::kGetFutureSalts;
using tl::ids::kFutureSalts;
using tl::ids::kFutureSalt;
using tl::ids::kDestroySession;
using tl::ids::kDestroySessionOk;
using tl::ids::kDestroySessionNone;
using tl::ids::kRpcDropAnswer;
using tl::ids::kRpcAnswerUnknown;
using tl::ids::kMsgsStateReq;
using tl::ids::kMsgsStateInfo;
using tl::ids::kHttpWait;
using tl::ids::kMsgResendReq;
using tl::ids::kVector;

using wire::kMaxContainerMessages;
// Fault answers: an intermediate frame header announcing 64 MiB (no client takes a packet that
// long), and a packet of random bytes that passes for an encrypted message by its size.
constexpr uint32_t kOversizedLength = 64u << 20;
constexpr size_t kGarbageSize = 64;
constexpr size_t kSeenWindow = 1024;
// Much smaller than kSeenWindow, so a repeated request may still be known as seen after its answer
// was evicted; HandleMessage then sends nothing and does not run it again.
constexpr size_t kAnswerCache = 64;

Bytes Pong(int64_t msgId, int64_t pingId) {
  tl::Writer pong;
  pong.UInt(kPong);
  pong.Long(msgId);
  pong.Long(pingId);
  return pong.Take();
}

// One salt, valid from a minute ago for an hour.
Bytes FutureSalts(int64_t reqMsgId, int64_t salt) {
  tl::Writer fs;
  int32_t now = static_cast<int32_t>(UnixNow());
  fs.UInt(kFutureSalts);
  fs.Long(reqMsgId);
  fs.Int(now);
  fs.Int(1);
  fs.UInt(kFutureSalt);
  fs.Int(now - 60);
  fs.Int(now + 3600);
  fs.Long(salt);
  return fs.Take();
}

// Each asked-for message: 4 (received) when it was seen, else 2 (not received).
Bytes MsgsStateInfo(int64_t reqMsgId, const std::vector<int64_t>& ids, const std::set<int64_t>& seen) {
  Bytes info;
  // One byte per id, in the order asked. An id that has already left the seen window reads as 2,
  // the same as one that never came.
  for (int64_t m : ids) info += static_cast<char>(seen.count(m) ? 4 : 2);
  tl::Writer st;
  st.UInt(kMsgsStateInfo);
  st.Long(reqMsgId);
  st.String(info);
  return st.Take();
}

// The ids of a Vector<long> starting at `pos`, or nullopt when malformed.
std::optional<std::vector<int64_t>> LongVector(BytesView body, size_t pos) {
  if (body.size() < pos + 8 || ReadLe32(body, pos) != kVector) return std::nullopt;
  uint32_t n = ReadLe32(body, pos + 4);
  // The count is checked against the bytes present before it sizes the vector, and by division so
  // that a huge count cannot overflow. With pos 4 and a 28-byte body, (28 - 4 - 8) / 8 allows two
  // ids. Bytes left over after the last id are accepted.
  if (n > (body.size() - pos - 8) / 8) return std::nullopt;
  std::vector<int64_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = ReadLe64(body, pos + 8 + 8 * i);
  return out;
}

// The bad_msg_notification code for a client msg_id, or 0 when it is acceptable.
int32_t MsgIdError(int64_t msgId) {
  // Client ids are multiples of 4; the low two bits are where the server marks its own ids, as
  // NextMsgId does.
  if (msgId % 4 != 0) return 18;
  switch (wire::CheckMsgIdTime(msgId, UnixNow())) {
    case wire::MsgIdTime::kTooOld: return 16;
    case wire::MsgIdTime::kTooNew: return 17;
    case wire::MsgIdTime::kFresh: break;
  }
  return 0;
}

}  // namespace

Bytes BadMsgNotification(int64_t badMsgId, int32_t badSeqNo, int32_t code) {
  tl::Writer w;
  w.UInt(kBadMsgNotification);
  w.Long(badMsgId);
  w.Int(badSeqNo);
  w.Int(code);
  return w.Take();
}

Bytes BadServerSalt(int64_t badMsgId, int32_t badSeqNo, int64_t newSalt) {
  tl::Writer w;
  w.UInt(kBadServerSalt);
  w.Long(badMsgId);
  w.Int(badSeqNo);
  // 48 is the protocol's code for a wrong server salt, the only one this message carries.
  w.Int(48);
  w.Long(newSalt);
  return w.Take();
}

Bytes RpcResult(int64_t reqMsgId, BytesView result) {
  tl::Writer w;
  w.UInt(kRpcResult);
  w.Long(reqMsgId);
  // The result is already serialized TL, so it is appended as it is, without the length prefix
  // that String would add.
  w.Raw(result);
  return w.Take();
}

Bytes RpcError(int32_t code, const std::string& message) {
  tl::Writer w;
  w.UInt(kRpcError);
  w.Int(code);
  w.String(message);
  return w.Take();
}

// The hooks capture `this` and read ctx_ when the handshake calls them, so a Connection must stay
// at its address for as long as handshake_ may use them.
Connection::Connection(const DcContext& ctx)
    : ctx_(ctx),
      handshake_(ctx.dc, *ctx.key,
                 HandshakeHooks{
                     [this]() -> std::string {
                       auto rule = ctx_.world->faults().Take("bad_dh", ctx_.dc);
                       return rule ? rule->variant : std::string();
                     },
                     [this]() { return ctx_.world->faults().Take("dh_retry", ctx_.dc).has_value(); }}) {}

Step Connection::OnPayload(BytesView payload) {
  // Eight bytes are needed to read the auth_key_id. A shorter packet closes the connection with no
  // answer; an id of zero marks a plain message.
  if (payload.size() < 8) {
    ctx_.world->log().Reject(ctx_.dc, "packet of " + std::to_string(payload.size()) + " bytes");
    return Step{{}, true};
  }
  if (ReadLe64(payload, 0) == 0) return OnPlain(payload);
  return OnEncrypted(payload);
}

Step Connection::OnPlain(BytesView payload) {
  World& w = *ctx_.world;
  auto plain = wire::DecodePlainMessage(payload);
  if (!plain) {
    w.log().Reject(ctx_.dc, "malformed plain message");
    return Step{{Output{wire::EncodeTransportError(-404)}}, true};
  }
  BytesView body = plain->body;
  // Tried before the handshake sees the body, so a faulted packet leaves the key exchange where it
  // was.
  if (auto rule = w.faults().Take("transport_error", ctx_.dc, FunctionName(body)))
    return Step{{Output{wire::EncodeTransportError(rule->code)}}, true};
  auto step = handshake_.Handle(body);
  if (!step) {
    w.log().Reject(ctx_.dc, step.error().text);
    return Step{{Output{wire::EncodeTransportError(-404)}}, true};
  }
  // The key is stored in the World before the reply is returned, so it is in place by the time the
  // client can use it, on this connection or another.
  if (step->authKey) {
    KeyRecord rec = w.AddKey(ctx_.dc, *step->authKey, step->salt);
    w.log().Write({{"dc", ctx_.dc}, {"event", "key_exchange"}, {"auth_key_id", HexEncode(rec.authKeyIdWire)}});
  }
  return Step{{Output{wire::EncodePlainMessage(NextMsgId(true), step->reply)}}};
}

Step Connection::OnEncrypted(BytesView payload) {
  Inbound in;
  if (std::optional<Step> ended = Open(payload, in)) return std::move(*ended);
  // Counts only packets that Open accepted. The drop_connection fault compares its threshold with
  // this number, and the request log writes it as "packet".
  ++encryptedReceived_;
  // Finding the names means decoding the requests an extra time, so it is skipped when there are
  // no fault rules.
  if (!ctx_.world->faults().Empty()) CollectMethods(in.body(), in.methods);
  // One empty name keeps TakeFault's loop running once for a packet without API methods, so rules
  // can still be tried against it.
  if (in.methods.empty()) in.methods.emplace_back();
  if (std::optional<Step> fault = TransportFault(in)) return std::move(*fault);

  // Creates the session on first use. This comes after the transport faults, so a packet that ends
  // there leaves no session behind.
  Session& s = sessions_[in.sessionId];
  s.id = in.sessionId;
  // The server lost the session: it announces a new one starting at this message.
  const bool lostSession = TakeFault("new_session", in).has_value();
  Batch batch;
  Answer(in, s, lostSession, batch);
  return Finish(in, s, batch);
}

std::optional<Step> Connection::Open(BytesView payload, Inbound& in) {
  World& w = *ctx_.world;
  in.keyId = ReadLe64(payload, 0);
  auto key = w.FindKey(ctx_.dc, in.keyId);
  if (!key) {
    w.log().Reject(ctx_.dc, "unknown auth_key_id " + HexEncode(payload.substr(0, 8)));
    // Unlike the failures below, this leaves the connection open, so the client can run a new key
    // exchange on it.
    return Step{{Output{wire::EncodeTransportError(-404)}}};
  }
  in.key = std::move(*key);
  // The 0 selects the client-to-server direction of the MTProto 2.0 key derivation; Seal passes 8
  // for the way back.
  auto plain = crypto::DecryptMessage(in.key.authKey, payload, 0);
  if (!plain) {
    w.log().Reject(ctx_.dc, "undecryptable message: " + plain.error().text);
    return Step{{}, true};
  }
  in.plain = std::move(*plain);
  if (in.plain.size() < wire::kInnerHeader) {
    w.log().Reject(ctx_.dc, "short plaintext");
    return Step{{}, true};
  }
  auto m = wire::DecodeInnerMessage(in.plain);
  if (!m) {
    w.log().Reject(ctx_.dc, "bad message length or padding");
    return Step{{}, true};
  }
  in.salt = m->salt;
  in.sessionId = m->sessionId;
  in.msgId = m->msgId;
  in.seqNo = m->seqNo;
  // Only the length is kept; body() rebuilds the view from in.plain, so `plain` must not change
  // while a view of it is in use.
  in.length = static_cast<uint32_t>(m->body.size());
  return std::nullopt;
}

std::optional<FaultRule> Connection::TakeFault(const char* name, const Inbound& in) {
  // Methods are tried in the order they appear in the packet, and the first match ends the search,
  // so one packet takes at most one rule per call.
  for (const auto& m : in.methods)
    if (auto rule = ctx_.world->faults().Take(name, ctx_.dc, m)) return rule;
  return std::nullopt;
}

std::optional<Step> Connection::TransportFault(const Inbound& in) {
  World& w = *ctx_.world;
  // Peeked first, so the rule is not taken before its time. With `after` at 3, the first two
  // accepted packets pass and the third closes the connection without an answer.
  if (auto rule = w.faults().Peek("drop_connection", ctx_.dc);
      rule && encryptedReceived_ >= rule->after) {
    if (w.faults().Take("drop_connection", ctx_.dc)) return Step{{}, true};
  }
  if (TakeFault("unknown_key", in)) {
    // The key is also removed from the World, not just denied for this packet. The connection
    // stays open, as it does for a key Open cannot find.
    w.ForgetKey(ctx_.dc, in.keyId);
    return Step{{Output{wire::EncodeTransportError(-404)}}};
  }
  if (auto rule = TakeFault("transport_error", in)) return Step{{Output{wire::EncodeTransportError(rule->code)}}, true};
  // Only the four header bytes go out, unframed: 64 << 20 is 0x04000000, sent as 00 00 00 04.
  if (TakeFault("oversized_packet", in)) return Step{{Output{Le32(kOversizedLength), 0, true}}, true};
  if (TakeFault("garbage", in)) return Step{{Output{crypto::RandomBytes(kGarbageSize)}}, true};
  return std::nullopt;
}

// Picks one outcome per packet: forced faults first, then the salt, then the msg_id, and only then
// the handling. The rejecting branches never call Remember, so the client can send the same msg_id
// again and have it handled.
void Connection::Answer(Inbound& in, Session& s, bool lostSession, Batch& batch) {
  World& w = *ctx_.world;
  const int64_t msgId = in.msgId;
  const int32_t seqNo = in.seqNo;
  if (TakeFault("bad_server_salt", in)) {
    int64_t fresh = w.RotateSalt(ctx_.dc, in.keyId);
    // in.key is a copy taken in Open, so it needs the new salt as well; Finish falls back to it
    // when the key can no longer be found.
    in.key.salt = fresh;
    batch.now.push_back({BadServerSalt(msgId, seqNo, fresh), false, true});
  } else if (auto rule = TakeFault("bad_msg_notification", in)) {
    batch.now.push_back({BadMsgNotification(msgId, seqNo, rule->code), false, true});
  } else if (in.salt != in.key.salt) {
    batch.now.push_back({BadServerSalt(msgId, seqNo, in.key.salt), false, true});
  } else if (int32_t code = MsgIdError(msgId)) {
    batch.now.push_back({BadMsgNotification(msgId, seqNo, code), false, true});
  } else {
    // IsNewSession stands first so that it is called even when the session counts as lost.
    if (w.IsNewSession(ctx_.dc, in.keyId, in.sessionId) || lostSession) {
      tl::Writer nsc;
      nsc.UInt(kNewSessionCreated);
      nsc.Long(msgId);
      nsc.Long(RandomLong());
      nsc.Long(in.key.salt);
      // Queued before the message is handled, so it precedes the answers in the sealed packet. It
      // is content-related but not an answer, which gives it an odd seqno and id bits 3.
      batch.now.push_back({nsc.Take(), true, false});
    }
    HandleMessage(in.key, s, msgId, seqNo, in.body(), batch, false);
  }
}

Step Connection::Finish(const Inbound& in, Session& s, Batch& batch) {
  // Requests answered later, or never, are acknowledged now.
  if (!batch.acks.empty()) {
    tl::Writer ack;
    ack.UInt(kMsgsAck);
    ack.UInt(kVector);
    ack.Int(static_cast<int32_t>(batch.acks.size()));
    for (int64_t id : batch.acks) ack.Long(id);
    batch.now.push_back({ack.Take(), false, false});
  }
  Step step;
  step.disconnectInMs = batch.disconnectInMs;
  step.close = batch.close;
  // The rule is taken only when there is something to send now; a packet that needs no answer
  // leaves it for a later one.
  step.stall = !batch.now.empty() && TakeFault("stall", in).has_value();
  // Read again because handling may have changed the record. If the key has gone meanwhile, the
  // copy from Open still seals the reply.
  auto fresh = ctx_.world->FindKey(ctx_.dc, in.keyId);
  const KeyRecord& sealKey = fresh ? *fresh : in.key;
  // The immediate batch is sealed first, so the delayed one gets the later msg_ids and seqnos. A
  // packet that calls for no reply, such as a lone msgs_ack, produces no output.
  if (!batch.now.empty()) step.out.push_back(Output{Seal(sealKey, s, batch.now)});
  if (!batch.later.empty()) step.out.push_back(Output{Seal(sealKey, s, batch.later), batch.delayMs});
  return step;
}

void Connection::Remember(Session& s, int64_t msgId) {
  s.seen.insert(msgId);
  s.seenOrder.push_back(msgId);
  // The 1025th entry pushes out the oldest, which bounds the memory a long session takes.
  if (s.seenOrder.size() > kSeenWindow) {
    s.seen.erase(s.seenOrder.front());
    s.seenOrder.pop_front();
  }
}

void Connection::HandleMessage(const KeyRecord& key, Session& s, int64_t msgId, int32_t seqNo,
                               BytesView body, Batch& batch, bool inContainer) {
  auto bad = [&](int32_t code) { batch.now.push_back({BadMsgNotification(msgId, seqNo, code), false, true}); };
  // Answer has checked the outer id only; messages inside a container get their check here.
  if (int32_t code = MsgIdError(msgId)) return bad(code);
  // A repeat is never executed twice. If its rpc_result is still cached it is sent again under a
  // new server msg_id, even when the first copy is still delayed; anything else, such as a
  // repeated ping, gets no reply.
  if (s.seen.count(msgId)) {
    auto it = s.answers.find(msgId);
    if (it != s.answers.end()) batch.now.push_back({it->second, true, true});
    return;
  }
  if (body.size() < 4) return bad(64);
  uint32_t id = ReadLe32(body, 0);
  // An odd seqno marks a content-related message. Code 34 below rejects an odd seqno where an even
  // one is due, and 35 the reverse.
  bool content = seqNo & 1;

  if (id == kMsgContainer) {
    if (inContainer) return bad(64);
    if (content) return bad(34);
    Remember(s, msgId);
    return HandleContainer(key, s, msgId, seqNo, body, batch);
  }
  Remember(s, msgId);
  switch (id) {
    case kMsgsAck:
      if (content) bad(34);
      return;
    // Both are accepted without any reply.
    case kHttpWait:
    case kMsgResendReq:
      return;
    case kPing:
    case kPingDelayDisconnect: {
      // Four bytes of constructor and eight of ping_id make 12; the delay needs 16. A
      // ping_delay_disconnect of 12 to 15 bytes is therefore answered as an ordinary ping.
      if (body.size() < 12) return bad(64);
      if (id == kPingDelayDisconnect && body.size() >= 16) {
        int32_t delay = static_cast<int32_t>(ReadLe32(body, 12));
        // Widened before multiplying: a delay of 3,000,000 seconds gives 3,000,000,000 ms, which
        // does not fit in 32 bits. If a container holds several such pings, the last one decides.
        batch.disconnectInMs = int64_t{delay} * 1000;
        ctx_.world->log().Write(
            {{"dc", ctx_.dc}, {"event", "ping"}, {"disconnect_delay", delay}});
      }
      batch.now.push_back({Pong(msgId, ReadLe64(body, 4)), false, true});
      return;
    }
    case kGzipPacked: {
      auto inner = wire::UnpackGzipPacked(body);
      // Packed data never holds another gzip_packed; refusing it bounds the recursion.
      if (!inner || (inner->size() >= 4 && ReadLe32(*inner, 0) == kGzipPacked)) return bad(64);
      // Without this the call below would find the id in `seen`, treat the unpacked message as a
      // repeat and return without handling it.
      s.seen.erase(msgId);  // the unpacked message carries the same id
      return HandleMessage(key, s, msgId, seqNo, *inner, batch, inContainer);
    }
    case kGetFutureSalts:
      batch.now.push_back({FutureSalts(msgId, key.salt), false, true});
      return;
    case kDestroySession: {
      if (body.size() < 12) return bad(64);
      int64_t other = ReadLe64(body, 4);
      // The current session is never erased, since `s` refers to it and is used until the packet
      // is sealed. Erasing another entry of a std::map leaves that reference valid. Only sessions
      // of this connection are looked up.
      bool known = other != s.id && sessions_.count(other);
      if (known) sessions_.erase(other);
      tl::Writer ds;
      ds.UInt(known ? kDestroySessionOk : kDestroySessionNone);
      ds.Long(other);
      batch.now.push_back({RpcResult(msgId, ds.Take()), true, true});
      return;
    }
    case kRpcDropAnswer: {
      tl::Writer ru;
      ru.UInt(kRpcAnswerUnknown);
      batch.now.push_back({RpcResult(msgId, ru.Take()), true, true});
      return;
    }
    case kMsgsStateReq: {
      auto ids = LongVector(body, 4);
      if (!ids) return bad(64);
      batch.now.push_back({MsgsStateInfo(msgId, *ids, s.seen), false, true});
      return;
    }
    default:
      if (!content) return bad(35);
      return HandleRpc(key, s, msgId, body, batch);
  }
}

void Connection::HandleContainer(const KeyRecord& key, Session& s, int64_t msgId, int32_t seqNo,
                                 BytesView body, Batch& batch) {
  // Each inner msg_id must be older than the container's.
  std::vector<wire::MessageView> inner;
  // The messages are collected first and handled after the whole container has passed, so a bad
  // entry near the end rejects it before any request in it has run.
  wire::ContainerFault fault = wire::ForEachInContainer(body, [&](const wire::MessageView& m) {
    if (m.msgId >= msgId) return false;
    inner.push_back(m);
    return true;
  });
  if (fault != wire::ContainerFault::kNone) {
    batch.now.push_back({BadMsgNotification(msgId, seqNo, 64), false, true});
    return;
  }
  // Each message is judged on its own from here: one with a bad id or seqno gets its own
  // notification and the rest still run.
  for (const wire::MessageView& m : inner) HandleMessage(key, s, m.msgId, m.seqNo, m.body, batch, true);
}

// Logs the request, lets the faults replace or suppress its answer, otherwise calls the Api, then
// wraps, caches and queues the result. The log line is written before the faults are tried, so a
// request that gets no answer still shows up in it.
void Connection::HandleRpc(const KeyRecord& key, Session& s, int64_t msgId, BytesView body,
                           Batch& batch) {
  World& w = *ctx_.world;
  auto req = DecodeRequest(body);
  nlohmann::ordered_json line{{"dc", ctx_.dc},
                              {"event", "request"},
                              {"auth_key_id", HexEncode(key.authKeyIdWire)},
                              {"session_id", std::to_string(s.id)},
                              {"msg_id", std::to_string(msgId)},
                              {"packet", encryptedReceived_}};
  Reply reply;
  std::string method;
  if (!req) {
    method = FunctionName(body);
    line["method"] = method.empty() ? "unknown" : method;
    line["error"] = req.error().text;
    w.log().Write(line);
    // A readable function name means the method is known but its arguments did not decode; without
    // a name the method itself is reported as invalid.
    reply = Reply::Err(400, method.empty() ? "INPUT_METHOD_INVALID" : "INPUT_FETCH_ERROR");
  } else {
    method = req->method;
    line["method"] = method;
    line["wrappers"] = req->wrappers;
    if (req->layer) line["layer"] = req->layer;
    if (req->init) {
      const tl::Object& i = *req->init;
      auto text = [&](std::string_view f) { return std::string(i.Str(f)); };
      line["init"] = {{"api_id", i.Int(tl::fields::kApiId)},
                      {"device_model", text(tl::fields::kDeviceModel)},
                      {"system_version", text(tl::fields::kSystemVersion)},
                      {"app_version", text(tl::fields::kAppVersion)},
                      {"system_lang_code", text(tl::fields::kSystemLangCode)},
                      {"lang_pack", text(tl::fields::kLangPack)},
                      {"lang_code", text(tl::fields::kLangCode)}};
    }
    line["body"] = req->query->Dump();
    w.log().Write(line);
    if (std::find(req->wrappers.begin(), req->wrappers.end(), tl::names::kInvokeWithoutUpdates) ==
        req->wrappers.end()) {
      // One request without the wrapper is enough to subscribe the session; later wrapped requests
      // do not undo it.
      takesUpdates_[key.authKeyId].insert(s.id);
    }

    // Neither answer nor acknowledgement goes out. The id is already remembered, so sending it
    // again in this session on this connection also gets silence.
    if (w.faults().Take("no_ack", ctx_.dc, method)) return;
    if (w.faults().Take("ack_and_close", ctx_.dc, method)) {
      batch.acks.push_back(msgId);
      batch.close = true;
      return;
    }
    // A forced error takes the place of the Api call, so the request has no effect there.
    // rpc_error is tried before flood_wait; with 30 seconds the latter answers 420 FLOOD_WAIT_30.
    if (auto rule = w.faults().Take("rpc_error", ctx_.dc, method)) {
      reply = Reply::Err(rule->code, rule->message);
    } else if (auto flood = w.faults().Take("flood_wait", ctx_.dc, method)) {
      reply = Reply::Err(420, "FLOOD_WAIT_" + std::to_string(flood->seconds));
    } else {
      // The key's login may have changed since the packet arrived (an earlier message of it).
      auto current = w.FindKey(ctx_.dc, key.authKeyId);
      reply = ctx_.api->Call(CallContext{ctx_.dc, current ? *current : key}, *req->query);
    }
  }

  Bytes result = reply.isError ? RpcError(reply.code, reply.message) : std::move(reply.body);
  // Only the result is packed; the rpc_result header around it stays readable. A result of exactly
  // 1024 bytes is left alone, and so is one that packing does not shrink.
  if (result.size() > kGzipThreshold) {
    Bytes packed = GzipPacked(result);
    if (!packed.empty() && packed.size() < result.size()) result = std::move(packed);
  }
  Bytes answer = RpcResult(msgId, result);
  // Copied into the cache before the answer is moved into the batch, and in its final, possibly
  // packed form.
  s.answers[msgId] = answer;
  s.answerOrder.push_back(msgId);
  if (s.answerOrder.size() > kAnswerCache) {
    s.answers.erase(s.answerOrder.front());
    s.answerOrder.pop_front();
  }
  if (auto delay = w.faults().Take("delay", ctx_.dc, method)) {
    batch.later.push_back({std::move(answer), true, true});
    // All delayed answers of a packet share one output, so the longest delay applies: 200 and 500
    // ms both wait 500. The acknowledgement goes out at once.
    batch.delayMs = std::max(batch.delayMs, delay->ms);
    batch.acks.push_back(msgId);
  } else {
    batch.now.push_back({std::move(answer), true, true});
  }
  if (w.faults().Take("answer_and_close", ctx_.dc, method)) batch.close = true;
}

// The earliest scan time among subscribed keys that have not had their push. Once OnTimer marks a
// key as pushed it no longer counts here.
std::optional<std::chrono::steady_clock::time_point> Connection::NextWake() const {
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [keyId, sessions] : takesUpdates_) {
    if (loginTokenPushed_.count(keyId)) continue;
    auto at = ctx_.world->qr().ScanAt(ctx_.dc, keyId);
    if (at && (!next || *at < *next)) next = at;
  }
  return next;
}

Step Connection::OnTimer() {
  World& w = *ctx_.world;
  Step step;
  for (const auto& [keyId, sessions] : takesUpdates_) {
    if (loginTokenPushed_.count(keyId) || !w.qr().Scan(ctx_.dc, keyId)) continue;
    // Marked before the steps that can fail. Otherwise a key that is gone would keep NextWake
    // returning the same time, and the push would be tried over and over.
    loginTokenPushed_.insert(keyId);
    auto key = w.FindKey(ctx_.dc, keyId);
    if (!key) continue;
    tl::Object update(tl::names::kUpdateShort);
    update.Set(tl::fields::kUpdate, tl::Value(tl::Object(tl::names::kUpdateLoginToken)))
        .Set(tl::fields::kDate, tl::Value(static_cast<int32_t>(UnixNow())));
    auto body = tl::Encode(update);
    if (!body) continue;
    for (int64_t sessionId : sessions) {
      auto it = sessions_.find(sessionId);
      // destroy_session removes a session from sessions_ but not from takesUpdates_, so an id here
      // may no longer have one.
      if (it == sessions_.end()) continue;
      // The body is copied for each session, because Seal moves it out of the message.
      std::vector<OutMsg> msgs{{*body, true, false}};
      step.out.push_back(Output{Seal(*key, it->second, msgs)});
      w.log().Write({{"dc", ctx_.dc},
                     {"event", "update"},
                     {"session_id", std::to_string(sessionId)},
                     {"update", "updateLoginToken"}});
    }
  }
  return step;
}

void Connection::CollectMethods(BytesView body, std::vector<std::string>& out, int depth) const {
  // The depth limit bounds the recursion: a packet is 0, a message in a container 1, and the
  // content of a gzip_packed in that container 2.
  if (body.size() < 4 || depth > 2) return;
  uint32_t id = ReadLe32(body, 0);
  if (id == kMsgContainer) {
    if (body.size() < 8) return;
    uint32_t count = ReadLe32(body, 4);
    size_t pos = 8;
    // `pos` never passes the end of the body, which keeps the unsigned subtraction from wrapping.
    // A malformed container just ends the search with the names found so far; rejecting it is left
    // to HandleContainer.
    for (uint32_t i = 0; i < count && i < kMaxContainerMessages && body.size() - pos >= 16; ++i) {
      uint32_t len = ReadLe32(body, pos + 12);
      pos += 16;
      if (len > body.size() - pos) return;
      CollectMethods(body.substr(pos, len), out, depth + 1);
      pos += len;
    }
    return;
  }
  if (id == kGzipPacked) {
    if (auto inner = wire::UnpackGzipPacked(body)) CollectMethods(*inner, out, depth + 1);
    return;
  }
  auto req = DecodeRequest(body);
  if (req) out.push_back(req->method);
}

// One message is sent as it is, several go in a container. Callers pass at least one, and the
// bodies are moved out of `msgs`.
Bytes Connection::Seal(const KeyRecord& key, Session& s, std::vector<OutMsg>& msgs) {
  // Content-related messages take 2n + 1 and advance the count; others take 2n and leave it. In a
  // new session, two content messages get 1 and 3, and their container gets 4.
  auto seqNo = [&](bool content) { return content ? 2 * s.contentSent++ + 1 : 2 * s.contentSent; };
  Bytes body;
  int64_t msgId;
  int32_t seq;
  if (msgs.size() == 1) {
    msgId = NextMsgId(msgs[0].answer);
    seq = seqNo(msgs[0].content);
    body = std::move(msgs[0].body);
  } else {
    std::vector<wire::Message> inner;
    for (OutMsg& m : msgs) {
      int64_t id = NextMsgId(m.answer);
      inner.push_back(wire::Message{id, seqNo(m.content), std::move(m.body)});
    }
    body = wire::EncodeContainer(inner);
    // Drawn after the inner ids, so the container's id is newer than those of the messages it
    // holds.
    msgId = NextMsgId(false);
    seq = seqNo(false);
  }
  Bytes plain = wire::EncodeInnerMessage(key.salt, s.id, msgId, seq, body,
                                   crypto::RandomBytes(wire::MinPadding(body.size())));
  Bytes packet = crypto::EncryptMessage(key.authKey, plain, 8);
  // Bytes 0 to 7 are the auth_key_id and msg_key starts at byte 8. XOR with a nonzero value is
  // sure to change it, so the client still finds the key but its msg_key check fails.
  if (ctx_.world->faults().Take("wrong_msg_key", ctx_.dc)) packet[8] = static_cast<char>(packet[8] ^ 0x5a);
  return packet;
}

}  // namespace qp::sandbox
