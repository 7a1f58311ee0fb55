// One client connection to a data centre, without any input or output of its own: it takes
// the transport payloads the client sent and says what to send back (and when), and when to
// hang up. Plain payloads go to the key exchange; encrypted ones are decrypted, checked and
// handled as MTProto 2.0 messages: service messages, containers, gzip_packed and API calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "common/bytes.h"
#include "crypto/crypto.h"
#include "gzip_packed.h"
#include "handshake.h"
#include "wire.h"
#include "wire/msg_id.h"
#include "world.h"

namespace qp::sandbox {

// What one data centre serves with.
struct DcContext {
  int32_t dc = 0;
  World* world = nullptr;
  Api* api = nullptr;
  const crypto::RsaPrivateKey* key = nullptr;
};

struct Output {
  Bytes payload;          // one transport payload
  int64_t delayMs = 0;    // wait this long before sending it
  bool unframed = false;  // raw stream bytes instead of a payload (a forged frame header)
};

struct Step {
  std::vector<Output> out;
  bool close = false;                     // hang up after sending `out`
  std::optional<int64_t> disconnectInMs;  // ping_delay_disconnect: hang up unless pinged again
  // Fault stall: send the first half of the first output's frame, then nothing more; the
  // connection stays open and whatever arrives is dropped.
  bool stall = false;
};

// Answers above this size travel as gzip_packed when that makes them smaller.
constexpr size_t kGzipThreshold = 1024;

class Connection {
 public:
  explicit Connection(const DcContext& ctx);
  Step OnPayload(BytesView payload);
  // When OnTimer has work: a push to a session that takes updates (the QR login's
  // updateLoginToken once the phone app scanned its key's token). nullopt: none.
  std::optional<std::chrono::steady_clock::time_point> NextWake() const;
  // Pushes the updates that are due, each as a message of its own.
  Step OnTimer();

 private:
  struct Session {
    int64_t id = 0;
    int32_t contentSent = 0;           // server content-related messages so far
    std::set<int64_t> seen;            // client msg_ids already handled
    std::deque<int64_t> seenOrder;
    std::map<int64_t, Bytes> answers;  // rpc_result bodies by request msg_id
    std::deque<int64_t> answerOrder;
  };
  struct OutMsg {
    Bytes body;
    bool content = false;
    bool answer = true;
  };
  struct Batch {
    std::vector<OutMsg> now;
    std::vector<OutMsg> later;
    int64_t delayMs = 0;
    std::vector<int64_t> acks;
    std::optional<int64_t> disconnectInMs;
    bool close = false;  // hang up once the batch is sent
  };

  // An encrypted message as read: its key, header fields and body.
  struct Inbound {
    int64_t keyId = 0;
    KeyRecord key;
    int64_t salt = 0, sessionId = 0, msgId = 0;
    int32_t seqNo = 0;
    Bytes plain;  // the decrypted message
    uint32_t length = 0;
    BytesView body() const { return BytesView(plain).substr(32, length); }
    // The API methods it carries, for fault rules that name one ("" when it carries none).
    std::vector<std::string> methods;
  };

  Step OnPlain(BytesView payload);
  Step OnEncrypted(BytesView payload);
  // Decrypts and checks `payload` into `in`; a Step when the packet ends there (unknown key,
  // a message that does not decrypt, a bad length or padding).
  std::optional<Step> Open(BytesView payload, Inbound& in);
  // Takes the first fault rule `name` that matches the message's data centre and a method of it.
  std::optional<FaultRule> TakeFault(const char* name, const Inbound& in);
  // The faults that answer a message at the transport, before any session sees it.
  std::optional<Step> TransportFault(const Inbound& in);
  // The salt and msg_id checks, new_session_created and the message's handling, into `batch`.
  void Answer(Inbound& in, Session& s, bool lostSession, Batch& batch);
  // The acknowledgements, then the batch sealed into the step's outputs.
  Step Finish(const Inbound& in, Session& s, Batch& batch);
  void HandleMessage(const KeyRecord& key, Session& s, int64_t msgId, int32_t seqNo,
                     BytesView body, Batch& batch, bool inContainer);
  void HandleContainer(const KeyRecord& key, Session& s, int64_t msgId, int32_t seqNo,
                       BytesView body, Batch& batch);
  void HandleRpc(const KeyRecord& key, Session& s, int64_t msgId, BytesView body, Batch& batch);
  // Names of the API methods a message body carries (containers and gzip looked into).
  void CollectMethods(BytesView body, std::vector<std::string>& out, int depth = 0) const;
  Bytes Seal(const KeyRecord& key, Session& s, std::vector<OutMsg>& msgs);
  void Remember(Session& s, int64_t msgId);

  DcContext ctx_;
  Handshake handshake_;
  // Server msg_ids: the low two bits 1 for answers to the client's messages, 3 otherwise.
  int64_t NextMsgId(bool answer) { return msgIds_.Next(wire::SystemUnixNanos()) | (answer ? 1 : 3); }
  wire::MsgIdClock msgIds_;
  std::map<int64_t, Session> sessions_;  // by session id
  // Sessions that sent a request without invokeWithoutUpdates, by auth_key_id: updates go to
  // them. The keys whose updateLoginToken went out already.
  std::map<int64_t, std::set<int64_t>> takesUpdates_;
  std::set<int64_t> loginTokenPushed_;
  int64_t encryptedReceived_ = 0;
};

// Service-message bodies the server sends.
Bytes BadMsgNotification(int64_t badMsgId, int32_t badSeqNo, int32_t code);
Bytes BadServerSalt(int64_t badMsgId, int32_t badSeqNo, int64_t newSalt);
Bytes RpcResult(int64_t reqMsgId, BytesView result);
Bytes RpcError(int32_t code, const std::string& message);

}  // namespace qp::sandbox
