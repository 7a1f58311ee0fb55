// The server side of MTProto's authorization-key exchange: req_pq_multi, req_DH_params and
// set_client_DH_params, answered with resPQ, server_DH_params_ok and dh_gen_ok/retry/fail.
// One Handshake lives on one connection and sees the plain message bodies in order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"

namespace qp::sandbox {

// The 2048-bit safe prime served as dh_prime (and used for two-step verification), big endian.
const Bytes& KnownDhPrime();
constexpr int32_t kDhG = 3;

struct HandshakeHooks {
  // Consulted when the DH parameters are served: "", "prime", "g" or "g_a".
  std::function<std::string()> badDh;
  // Consulted when a key is complete: true answers dh_gen_retry instead of dh_gen_ok.
  std::function<bool()> retry;
};

struct HandshakeStep {
  Bytes reply;                 // body of the plain answer
  std::optional<Bytes> authKey;  // set when dh_gen_ok was sent
  int64_t salt = 0;            // first server salt of that key
};

class Handshake {
 public:
  Handshake(int32_t dc, const crypto::RsaPrivateKey& key, HandshakeHooks hooks = {})
      : dc_(dc), key_(key), hooks_(std::move(hooks)) {}

  // Handles one plain request body. An error means the query is refused: the server answers
  // with transport error -404 and the attempt is over.
  Result<HandshakeStep> Handle(BytesView body);

  // True when `body` starts with one of the key-exchange constructor ids.
  static bool IsHandshakeRequest(BytesView body);

 private:
  Result<HandshakeStep> OnReqPq(BytesView body);
  Result<HandshakeStep> OnReqDhParams(BytesView body);
  Result<HandshakeStep> OnSetClientDhParams(BytesView body);

  enum class State { kStart, kPqSent, kDhSent, kDone };
  int32_t dc_;
  const crypto::RsaPrivateKey& key_;
  HandshakeHooks hooks_;
  State state_ = State::kStart;
  Bytes nonce_, serverNonce_, newNonce_;
  uint64_t p_ = 0, q_ = 0;
  Bytes dhPrime_, a_;
  Bytes previousAuxHash_;  // after dh_gen_retry
  Bytes lastRequest_, lastReply_;
};

// A product of two random primes below 2^31, with the primes (p < q).
struct PqPair {
  uint64_t pq, p, q;
};
PqPair MakePq();

}  // namespace qp::sandbox
