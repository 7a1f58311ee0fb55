/*
 * Runs KeyExchange against a recorded handshake, with the random draws and the clock replaced so
 * that its requests can be compared byte for byte. Replay loads the vector, builds the exchange
 * and supplies the server's answers, either as recorded or rebuilt around altered data. The tests
 * cover the full run with a retry, an unknown server key, bad parameters, forged and failing
 * answers, and truncation. Draws are used up as the exchange asks for them, so each exchange needs
 * a Replay of its own.
 */
#include "mtproto/key_exchange.h"
#include "mtproto/rpc_error.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/test_vectors.h"
#include "tl/ids.h"
#include "tl/tl.h"

namespace qp::mtproto {

namespace {

using crypto::testing::Hex;
using crypto::testing::LoadVectors;
using crypto::testing::Unhex;

// Replays the synthetic handshake of key_exchange.json: the random draws come from the
// vector, in the order the exchange asks for them.
struct Replay {
  nlohmann::json c = LoadVectors("key_exchange.json")["cases"][0];
  // One queue per use name, taken from the front; a test that makes the exchange draw more often
  // has to append to it.
  std::map<std::string, std::vector<Bytes>> draws;
  // Fixed, so that the expected time offset can be computed exactly.
  int64_t clockNanos = 1735689600LL * 1'000'000'000;

  Replay() {
    draws["nonce"] = {Unhex(c["nonce"])};
    draws["new_nonce"] = {Unhex(c["new_nonce"])};
    Bytes inner = Unhex(c["p_q_inner_data_dc"]);
    for (const auto& a : c["rsa_pad_attempts"]) {
      // The vector stores the data and its padding reversed as a whole. Undoing that and cutting
      // off the inner data leaves the padding: with inner data "ab", a stored "dcba" becomes
      // "abcd" and yields "cd".
      Bytes reversed = Unhex(a["data_pad_reversed"]);
      Bytes padded(reversed.rbegin(), reversed.rend());
      draws["rsa_padding"].push_back(padded.substr(inner.size()));
      draws["temp_key"].push_back(Unhex(a["temp_key"]));
    }
    for (const auto& a : c["client_attempts"]) {
      draws["b"].push_back(Unhex(a["b"]));
      draws["padding"].push_back(Unhex(a["padding"]));
    }
  }

  // Both callbacks hold a pointer to this Replay, so it must outlive the exchange and stay where
  // it is.
  KeyExchange Make(std::vector<crypto::RsaPublicKey> keys = TestKeys()) {
    return KeyExchange(std::move(keys), c["dc"].get<int32_t>(), [this] { return clockNanos; },
                       [this](size_t n, std::string_view what) {
                         auto& list = draws[std::string(what)];
                         EXPECT_FALSE(list.empty()) << what;
                         // The expectation above does not stop the test, so an exhausted queue
                         // returns zeros instead of calling front() on an empty list.
                         if (list.empty()) return Bytes(n, '\0');
                         Bytes b = list.front();
                         list.erase(list.begin());
                         EXPECT_EQ(b.size(), n) << what;
                         return b;
                       });
  }

  static std::vector<crypto::RsaPublicKey> TestKeys() {
    auto keys = crypto::ParseRsaPublicKeysPem(
        LoadVectors("rsa.json")["test_key"]["public_pem"].get<std::string>());
    EXPECT_TRUE(keys.has_value());
    return keys ? *keys : std::vector<crypto::RsaPublicKey>{};
  }

  // Cuts off the header of an unencrypted message: 8 bytes of auth_key_id, 8 of msg_id and 4 of
  // length.
  Bytes Body(const std::string& messageHex) { return Unhex(messageHex).substr(20); }
  Bytes Message(const char* name) { return Body(c["messages"][name]); }

  // server_DH_params_ok around a (possibly altered) server_DH_inner_data.
  Bytes ServerDh(const Bytes& inner) {
    // The hash is made anew over the altered data, so the exchange gets past the hash check and
    // has to catch the bad field itself.
    Bytes data = crypto::Sha1(inner) + inner;
    // For 564 bytes of inner data, 20 + 564 = 584 leaves 8 over, so 8 bytes are added to reach
    // 592. The outer % 16 adds none when the length already fits.
    data += Bytes((16 - data.size() % 16) % 16, '\0');
    auto enc = crypto::AesIgeEncrypt(data, Unhex(c["tmp_aes_key"]), Unhex(c["tmp_aes_iv"]));
    tl::Writer w;
    w.UInt(tl::ids::kServerDHParamsOk);
    w.Raw(Unhex(c["nonce"]));
    w.Raw(Unhex(c["server_nonce"]));
    w.String(*enc);
    return w.Take();
  }
};

TEST(KeyExchange, ReplaysTheVectorHandshakeWithOneRetry) {
  Replay r;
  KeyExchange kx = r.Make();
  EXPECT_EQ(Hex(kx.Start()), Hex(r.Message("req_pq_multi")));
  auto reqDh = kx.Handle(r.Message("resPQ"));
  ASSERT_TRUE(reqDh.has_value()) << reqDh.error().text;
  EXPECT_EQ(Hex(*reqDh), Hex(r.Message("req_DH_params")));
  auto setParams = kx.Handle(r.Message("server_DH_params_ok"));
  ASSERT_TRUE(setParams.has_value()) << setParams.error().text;
  // On entry setParams holds the request for this attempt; the recorded answer then replaces it
  // with the next request, or with an empty body after the last one.
  for (const auto& attempt : r.c["client_attempts"]) {
    EXPECT_EQ(Hex(*setParams), Hex(r.Body(attempt["set_client_DH_params_message"])));
    setParams = kx.Handle(r.Body(attempt["server_answer_message"]));
    ASSERT_TRUE(setParams.has_value()) << setParams.error().text;
  }
  ASSERT_TRUE(kx.done());
  EXPECT_TRUE(setParams->empty());
  // The key has to come from the second attempt, not from the one the server asked to retry.
  EXPECT_EQ(Hex(kx.result().authKey), r.c["client_attempts"][1]["auth_key"]);
  EXPECT_EQ(kx.result().salt, r.c["server_salt_int64"].get<int64_t>());
  EXPECT_EQ(kx.result().timeOffsetNanos,
            r.c["server_time"].get<int64_t>() * 1'000'000'000 - r.clockNanos);
}

TEST(KeyExchange, RefusesAServerWithoutOurKey) {
  Replay r;
  crypto::RsaPublicKey other = Replay::TestKeys()[0];
  // The key itself stays valid; one flipped bit in the fingerprint is enough for no offer of the
  // server to match.
  other.fingerprint ^= 1;
  KeyExchange kx = r.Make({other});
  kx.Start();
  auto next = kx.Handle(r.Message("resPQ"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text, "key fingerprint not found");
  EXPECT_TRUE(next.error().Is(ErrorKind::kNoServerKey));
  // Another attempt would meet the same keys, so the error must not count as one worth retrying.
  EXPECT_EQ(ClassifyError(next.error()), ErrorClass::kPermanent);
}

TEST(KeyExchange, RejectsForgedOrBadServerParameters) {
  Replay base;
  Bytes inner = Unhex(base.c["server_DH_inner_data"]);
  // server_DH_inner_data: id 0..4, nonces 4..36, g 36..40, dh_prime 40..300, g_a 300..560.
  auto altered = [&](size_t at, Bytes bytes) {
    // Replaces bytes without changing the length, so the fields after them keep their offsets.
    Bytes b = inner;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // The number 1 as 256 big-endian bytes. It goes in at 304, not 300, because g_a starts with a
  // 4-byte length header. The prime case clears byte 299, the last of dh_prime, which makes it
  // even.
  Bytes one(256, '\0');
  one[255] = 1;
  struct Case {
    const char* name;
    std::function<Bytes(Replay&)> answer;
  } cases[] = {
      {"prime not prime", [&](Replay& r) { return r.ServerDh(altered(299, Unhex("00"))); }},
      {"g out of range", [&](Replay& r) { return r.ServerDh(altered(36, Unhex("08000000"))); }},
      {"g_a is 1", [&](Replay& r) { return r.ServerDh(altered(304, one)); }},
      {"nonce in inner data", [&](Replay& r) { return r.ServerDh(altered(4, Bytes(16, '\x01'))); }},
      {"hash mismatch", [&](Replay& r) {
         Bytes m = r.Message("server_DH_params_ok");
         // The last byte belongs to the final cipher block, so that block decrypts to something
         // else and the hash no longer fits.
         m[m.size() - 1] ^= 1;
         return m;
       }},
      {"wrong outer nonce", [&](Replay& r) {
         Bytes m = r.Message("server_DH_params_ok");
         // Byte 4 is the first of the nonce, right after the constructor id.
         m[4] ^= 1;
         return m;
       }},
      {"not a multiple of 16", [&](Replay& r) {
         tl::Writer w;
         w.UInt(tl::ids::kServerDHParamsOk);
         w.Raw(Unhex(r.c["nonce"]));
         w.Raw(Unhex(r.c["server_nonce"]));
         // 40 is 2 * 16 + 8, so the last block is incomplete.
         w.String(Bytes(40, 'x'));
         return w.Take();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    KeyExchange kx = r.Make();
    kx.Start();
    // Has to succeed, or the failure below would not come from the altered answer.
    ASSERT_TRUE(kx.Handle(r.Message("resPQ")).has_value());
    auto next = kx.Handle(c.answer(r));
    ASSERT_FALSE(next.has_value());
    // Only the prefix is compared, which shows that the exchange itself refused the answer but not
    // which check did.
    EXPECT_EQ(next.error().text.rfind("key exchange: ", 0), 0u) << next.error().text;
  }
}

TEST(KeyExchange, ChecksFinalAnswersAndRestartsOnFail) {
  Replay r;
  KeyExchange kx = r.Make();
  kx.Start();
  ASSERT_TRUE(kx.Handle(r.Message("resPQ")).has_value());
  ASSERT_TRUE(kx.Handle(r.Message("server_DH_params_ok")).has_value());
  // dh_gen_ok whose hash belongs to another answer is forged.
  Bytes forged = r.Body(r.c["client_attempts"][0]["server_answer_message"]);
  // With this id the exchange computes the hash for number 1, while the kept one was made for
  // number 2.
  forged.replace(0, 4, Unhex("34f7cb3b"));  // dh_gen_ok id, new_nonce_hash2 kept
  auto next = kx.Handle(forged);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text, "key exchange: new_nonce_hash mismatch");

  // server_DH_params_fail with the right hash starts over with req_pq_multi.
  Replay f;
  // The restart draws a second nonce, and the vector supplies only one.
  f.draws["nonce"].push_back(Bytes(16, '\x07'));
  KeyExchange again = f.Make();
  again.Start();
  ASSERT_TRUE(again.Handle(f.Message("resPQ")).has_value());
  tl::Writer w;
  w.UInt(tl::ids::kServerDHParamsFail);
  w.Raw(Unhex(f.c["nonce"]));
  w.Raw(Unhex(f.c["server_nonce"]));
  w.Raw(Unhex(f.c["new_nonce_hash_for_server_DH_params_fail"]));
  auto restart = again.Handle(w.Take());
  ASSERT_TRUE(restart.has_value()) << restart.error().text;
  // The restarted request is the req_pq_multi id followed by the new nonce, with nothing carried
  // over from the first round.
  EXPECT_EQ(Hex(*restart), Hex(Unhex("f18e7ebe") + Bytes(16, '\x07')));
}

TEST(KeyExchange, TruncatedAnswersAreErrors) {
  for (const char* step : {"resPQ", "server_DH_params_ok"}) {
    Replay base;
    Bytes full = base.Message(step);
    // Steps of 7 cut both between and inside fields: 0 leaves no id, and 21 ends within
    // server_nonce, which spans 20 to 36. The full length is never tried, as it would be accepted.
    for (size_t len = 0; len < full.size(); len += 7) {
      SCOPED_TRACE(std::string(step) + " cut at " + std::to_string(len));
      Replay r;
      KeyExchange kx = r.Make();
      kx.Start();
      // Without resPQ first, the exchange would refuse the answer for its id, and the cut would go
      // untested.
      if (std::string(step) == "server_DH_params_ok") {
        ASSERT_TRUE(kx.Handle(r.Message("resPQ")).has_value());
      }
      EXPECT_FALSE(kx.Handle(full.substr(0, len)).has_value());
    }
  }
}

}  // namespace
}  // namespace qp::mtproto
