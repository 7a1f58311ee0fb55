// Creating an authorization key with a data centre: req_pq_multi, req_DH_params with RSA_PAD,
// set_client_DH_params, with every check on the server's answers. The class is a state
// machine over message bodies; the connection code moves the bodies in unencrypted messages.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "crypto/crypto.h"
#include "mtproto/session.h"
#include "wire/envelope.h"

namespace qp::mtproto {

// Random bytes for the exchange; `what` names the use ("nonce", "new_nonce", "rsa_padding",
// "temp_key", "b", "padding") so that tests can replay known values.
using ExchangeRandom = std::function<Bytes(size_t n, std::string_view what)>;

struct NewAuthKey {
  Bytes authKey;               // 256 bytes
  int64_t salt = 0;            // new_nonce[0:8] XOR server_nonce[0:8]
  int64_t timeOffsetNanos = 0; // server_time - local time
};

class KeyExchange {
 public:
  // `dc` is the value for p_q_inner_data_dc (the data-centre number).
  KeyExchange(std::vector<crypto::RsaPublicKey> serverKeys, int32_t dc, UnixClock clock = {},
              ExchangeRandom random = {});

  // The first request: req_pq_multi with a fresh nonce.
  Bytes Start();
  // Takes the body of one server answer and gives the body of the next request; empty once
  // the key is ready (done()). dh_gen_retry, dh_gen_fail and server_DH_params_fail continue
  // the exchange as the protocol says, a bounded number of times.
  Result<Bytes> Handle(BytesView answer);

  // Computes the key of the last set_client_DH_params while its answer is on the way, so
  // that this work overlaps the network and the server's own; Handle does it otherwise.
  void PrepareKey();

  bool done() const { return state_ == State::kDone; }
  const NewAuthKey& result() const { return result_; }

 private:
  enum class State { kIdle, kResPQ, kServerDH, kDhGen, kDone };
  Result<Bytes> OnResPQ(BytesView answer);
  Result<Bytes> OnServerDH(BytesView answer);
  Result<Bytes> OnDhGen(BytesView answer);
  Result<Bytes> ClientDH();
  Result<Bytes> Restart();
  Bytes Random(size_t n, std::string_view what);

  std::vector<crypto::RsaPublicKey> keys_;
  int32_t dc_;
  UnixClock clock_;
  ExchangeRandom random_;
  State state_ = State::kIdle;
  int restarts_ = 0;
  int retries_ = 0;

  Bytes nonce_, serverNonce_, newNonce_;
  Bytes dhPrime_, gA_;
  int32_t g_ = 0;
  crypto::TmpAes tmp_;
  int64_t retryId_ = 0;
  Bytes b_;
  Bytes pendingKey_;
  NewAuthKey result_;
};

}  // namespace qp::mtproto
