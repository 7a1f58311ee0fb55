/*
 * Checks the key-exchange derivations, the Diffie-Hellman checks, the big-number helpers and the
 * 64-bit factorisation, partly against JSON vectors and partly against tables written out in the
 * tests. In a vector case the two nonces give a temporary AES key, which opens the server's answer
 * and is then passed on to encrypt the client's data. The loops set a trace or print the input, so
 * a failure inside one can be tied to its row. Results are asserted before they are dereferenced,
 * except where a fixed input is expected to succeed.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::BigOf;
using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

// One client DH attempt: g_b, the auth key g_a^b, its id and hashes, the encrypted client data.
void CheckAttempt(const nlohmann::json& c, const nlohmann::json& a, const TmpAes& tmp) {
  Bytes p = Unhex(c["dh_prime"]), g = BigOf(c["g"]), newNonce = Unhex(c["new_nonce"]);
  Bytes gb = Unhex(a["g_b"]);
  // ModPow returns minimal bytes, so the result is padded to the 256 bytes of the prime before it
  // is compared. Without that, a value with a zero top byte would come out short.
  EXPECT_EQ(Hex(PadBig(ModPow(g, Unhex(a["b"]), p), 256)), Hex(gb));
  EXPECT_TRUE(CheckDhValue(gb, p));
  // The server's g_a raised to the client's b is the shared key. It must keep its full width, as
  // the id and the hashes below are taken over these bytes.
  Bytes authKey = PadBig(ModPow(Unhex(c["g_a"]), Unhex(a["b"]), p), 256);
  EXPECT_EQ(Hex(authKey), a["auth_key"].get<std::string>());
  EXPECT_EQ(Hex(AuthKeyIdBytes(authKey)), a["auth_key_id"].get<std::string>());
  EXPECT_EQ(Hex(AuthKeyAuxHash(authKey)), a["auth_key_aux_hash"].get<std::string>());
  for (uint8_t n : {1, 2, 3}) {
    EXPECT_EQ(Hex(NewNonceHash(newNonce, authKey, n)),
              a["new_nonce_hash" + std::to_string(n)].get<std::string>());
  }
  // The vector's data already holds the hash and the padding, so it goes straight to AES-IGE and
  // not through SealDhInnerData, which would add its own.
  auto enc = AesIgeEncrypt(Unhex(a["data_with_hash"]), tmp.key, tmp.iv);
  // A failure here leaves only this helper; the calling test carries on with its next attempt.
  ASSERT_TRUE(enc);
  EXPECT_EQ(Hex(*enc), a["encrypted_data"].get<std::string>());
}

TEST(KeyExchange, Derivations) {
  auto v = LoadVectors("key_exchange.json");
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Bytes newNonce = Unhex(c["new_nonce"]), serverNonce = Unhex(c["server_nonce"]);
    TmpAes tmp = DeriveTmpAes(newNonce, serverNonce);
    EXPECT_EQ(Hex(tmp.key), c["tmp_aes_key"].get<std::string>());
    EXPECT_EQ(Hex(tmp.iv), c["tmp_aes_iv"].get<std::string>());

    // answer_with_hash = SHA1(server_DH_inner_data) + server_DH_inner_data + padding.
    auto answer = AesIgeDecrypt(Unhex(c["encrypted_answer"]), tmp.key, tmp.iv);
    ASSERT_TRUE(answer);
    EXPECT_EQ(Hex(*answer), c["answer_with_hash"].get<std::string>());
    Bytes inner = Unhex(c["server_DH_inner_data"]);
    EXPECT_EQ(answer->substr(0, 20), Sha1(inner));
    EXPECT_EQ(answer->substr(20, inner.size()), inner);
    // Both sizes are unsigned, so an answer too short for the object would wrap to a huge value
    // and fail as well.
    EXPECT_LT(answer->size() - 20 - inner.size(), 16u);

    Bytes p = Unhex(c["dh_prime"]);
    EXPECT_TRUE(CheckDhParams(p, c["g"].get<int>()));
    EXPECT_TRUE(CheckDhValue(Unhex(c["g_a"]), p));

    if (c.contains("client_attempts")) {
      for (const auto& a : c["client_attempts"]) CheckAttempt(c, a, tmp);
    } else {
      // A case without a list of attempts holds its single attempt in its own fields. The copy
      // gets the two names that differ, so that CheckAttempt can read both layouts.
      nlohmann::json a = c;
      a["data_with_hash"] = c["client_data_with_hash"];
      a["encrypted_data"] = c["client_encrypted_data"];
      CheckAttempt(c, a, tmp);
    }
    EXPECT_EQ(InitialSalt(newNonce, serverNonce), c["server_salt_int64"].get<int64_t>());
  }
}

// Sealing the vectors' server_DH_inner_data with their padding gives their encrypted_answer;
// opening it gives it back, and every way a sealed answer can be wrong has its fault.
TEST(KeyExchange, DhInnerDataSealedAndOpened) {
  auto v = LoadVectors("key_exchange.json");
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    TmpAes tmp = DeriveTmpAes(Unhex(c["new_nonce"]), Unhex(c["server_nonce"]));
    Bytes inner = Unhex(c["server_DH_inner_data"]);
    Bytes withHash = Unhex(c["answer_with_hash"]);
    // What follows the 20-byte hash and the object is the padding the vector was made with.
    Bytes padding = withHash.substr(20 + inner.size());
    int draws = 0;
    // Feeding the recorded padding in place of random bytes makes the sealed result repeatable, so
    // it can be compared with the vector.
    auto sealed = SealDhInnerData(inner, tmp, [&](size_t n) {
      ++draws;
      EXPECT_EQ(n, padding.size());
      return padding;
    });
    ASSERT_TRUE(sealed);
    EXPECT_EQ(Hex(*sealed), c["encrypted_answer"].get<std::string>());
    // The source is asked once for all the padding, and not at all when the data already fills
    // whole blocks.
    EXPECT_EQ(draws, padding.empty() ? 0 : 1);
    Bytes opened;
    ASSERT_EQ(OpenDhInnerData(*sealed, tmp, opened), DhInnerFault::kNone);
    EXPECT_EQ(Hex(opened), Hex(withHash));
    EXPECT_EQ(CheckDhInnerData(opened, inner.size()), DhInnerFault::kNone);
  }

  const TmpAes tmp{Bytes(32, 'k'), Bytes(32, 'i')};
  const Bytes inner(40, 'x');  // 60 bytes with the hash: 4 of padding
  auto zeros = [](size_t n) { return Bytes(n, '\0'); };
  Bytes good = *SealDhInnerData(inner, tmp, zeros);
  Bytes flipped = good;
  // AES-IGE carries no authentication, so the changed block still decrypts. It garbles the hash at
  // the front, and only the later check notices.
  flipped[0] ^= 1;
  // The two faults belong to the two steps, opening and then checking. When open expects a fault,
  // check is not looked at, and its kNone is a filler.
  struct Case {
    const char* name;
    Bytes encrypted;
    size_t used;
    DhInnerFault open, check;
  } cases[] = {
      {"good", good, inner.size(), DhInnerFault::kNone, DhInnerFault::kNone},
      {"empty", Bytes(), 0, DhInnerFault::kBadLength, DhInnerFault::kNone},
      {"not whole blocks", good.substr(0, 40), 0, DhInnerFault::kBadLength, DhInnerFault::kNone},
      {"one block", good.substr(0, 16), 0, DhInnerFault::kUndecryptable, DhInnerFault::kNone},
      {"flipped", flipped, inner.size(), DhInnerFault::kNone, DhInnerFault::kHashMismatch},
      {"object said longer", good, inner.size() + 5, DhInnerFault::kNone, DhInnerFault::kHashMismatch},
      {"object said shorter", good, inner.size() - 1, DhInnerFault::kNone, DhInnerFault::kHashMismatch},
      {"a block too many", *SealDhInnerData(inner + Bytes(16, 'p'), tmp, zeros), inner.size(), DhInnerFault::kNone,
       DhInnerFault::kHashMismatch},
  };
  // In the last row the hash covers 56 bytes but only 40 are said to be used, so the mismatch is
  // reported before the padding is measured.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes opened;
    EXPECT_EQ(OpenDhInnerData(c.encrypted, tmp, opened), c.open);
    if (c.open == DhInnerFault::kNone) {
      EXPECT_EQ(CheckDhInnerData(opened, c.used), c.check);
    }
  }
  // 16 bytes or more after the object are refused even under a good hash.
  Bytes padded = Sha1(inner) + inner + Bytes(20, '\0');
  // Sealed by hand, since SealDhInnerData adds at most 15 bytes. Here 20 + 40 + 20 = 80 bytes make
  // five whole blocks, and the 20 left after the object are over the limit.
  auto sealedLong = AesIgeEncrypt(padded, tmp.key, tmp.iv);
  ASSERT_TRUE(sealedLong);
  Bytes opened;
  ASSERT_EQ(OpenDhInnerData(*sealedLong, tmp, opened), DhInnerFault::kNone);
  EXPECT_EQ(CheckDhInnerData(opened, inner.size()), DhInnerFault::kTooMuchPadding);
}

TEST(BigNumbers, Helpers) {
  EXPECT_EQ(ModPow("\x03", "\x05", "\x64"), "\x2b");  // 243 mod 100 (even modulus)
  EXPECT_EQ(ModPow("\x03", "\x05", "\x07"), "\x05");  // 243 mod 7
  // An empty modulus counts as zero and gives an empty result.
  EXPECT_EQ(ModPow("\x03", "\x05", ""), "");
  // The length is given because a literal with zero bytes would otherwise end at the first of
  // them.
  EXPECT_EQ(CompareBig(Bytes("\0\0\x05", 3), "\x05"), 0);
  // 256 against 255: the first byte alone would order them the other way, so this row shows that
  // the length decides first.
  EXPECT_EQ(CompareBig(Bytes("\x01\x00", 2), "\xff"), 1);
  EXPECT_EQ(CompareBig("", "\x01"), -1);
  EXPECT_EQ(PadBig("\x01\x02", 4), Bytes("\0\0\x01\x02", 4));
  EXPECT_EQ(PadBig(Bytes("\0\x01\x02\x03", 4), 3), "\x01\x02\x03");
  EXPECT_EQ(PadBig("\x01\x02\x03", 2), "\x01\x02\x03");  // does not fit: minimal
}

TEST(KeyExchange, AuthKeyIdAsLong) {
  auto v = LoadVectors("mtproto2_message.json");
  // The vector holds the id as unsigned, while AuthKeyId returns a signed number that is negative
  // when the top bit is set.
  EXPECT_EQ(static_cast<uint64_t>(AuthKeyId(Unhex(v["auth_key"]))),
            v["auth_key_id_uint64"].get<uint64_t>());
}

TEST(KeyExchange, FactorizePq) {
  auto v = LoadVectors("key_exchange.json");
  for (const auto& c : v["pq_factorization"]) {
    auto pq = FactorizePq(c["pq"].get<uint64_t>());
    ASSERT_TRUE(pq) << pq.error().text;
    EXPECT_EQ(pq->first, c["p"].get<uint64_t>());
    EXPECT_EQ(pq->second, c["q"].get<uint64_t>());
  }
  struct Case {
    uint64_t pq, p, q;
  } good[] = {
      {15, 3, 5},
      {4, 2, 2},
      {2 * 4294967291ull, 2, 4294967291ull},
      {4294967279ull * 4294967291ull, 4294967279ull, 4294967291ull},  // largest 32-bit primes
      {3ull * 3074457345618258599ull, 3, 3074457345618258599ull},      // lopsided, near 2^63
  };
  // The row with factor 2 takes the branch for even numbers, and the other large ones go through
  // Brent. The smaller factor is expected first.
  for (const auto& c : good) {
    SCOPED_TRACE(c.pq);
    auto pq = FactorizePq(c.pq);
    ASSERT_TRUE(pq) << pq.error().text;
    EXPECT_EQ(pq->first, c.p);
    EXPECT_EQ(pq->second, c.q);
  }
  // Primes, tiny values and products of three primes are refused, never looped on.
  for (uint64_t bad : {0ull, 1ull, 2ull, 3ull, 4294967291ull, 9223372036854775783ull,
                       30ull, 1000000007ull * 3 * 5, 0xffffffffffffffffull}) {
    // 0 to 3 fall to the lower limit and the larger primes to the primality test. The rest do
    // split, but leave a part that is not prime.
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FactorizePq(bad));
  }
}

TEST(KeyExchange, IsPrime) {
  struct Case {
    uint64_t n;
    bool prime;
  } cases[] = {
      {0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {37, true}, {561, false},  // Carmichael
      {2047, false},                     // strong pseudoprime to base 2
      {3215031751ull, false},            // to bases 2, 3, 5 and 7
      {1073741827ull, true},             // the sandbox's 31-bit primes are of this size
      {4294967291ull, true},             {4294967279ull * 4294967291ull, false},
      {18446744073709551557ull, true},   // the largest 64-bit prime
      {0xffffffffffffffffull, false},
  };
  // 561 and 2047 already fall to trial division, by 3 and by 23. 3215031751 has no factor among
  // the bases and gets past 2, 3, 5 and 7, so it needs the later rounds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(IsPrime(c.n), c.prime);
  }
}

TEST(DhChecks, ParamsAndValues) {
  auto v = LoadVectors("key_exchange.json");
  const Bytes p = Unhex(v["cases"][0]["dh_prime"]);
  EXPECT_TRUE(CheckDhParams(PadBig(p, 257), 3));  // leading zeros do not matter
  // The known prime is 3 mod 8, 2 mod 3, 3 mod 5, 11 mod 24 and 6 mod 7: of 2..7 only 3, 4
  // and 7 generate the subgroup.
  for (int g : {3, 4, 7}) EXPECT_TRUE(CheckDhParams(p, g)) << g;
  for (int g : {-1, 0, 1, 2, 5, 6, 8, 256}) EXPECT_FALSE(CheckDhParams(p, g)) << g;

  Bytes notPrime = p;
  // The last byte goes from 0x5b to 0x59, so nothing is borrowed and the number stays odd and 2048
  // bits long.
  notPrime.back() = static_cast<char>(notPrime.back() - 2);
  EXPECT_FALSE(CheckDhParams(notPrime, 3));
  EXPECT_FALSE(CheckDhParams(notPrime, 3));  // cached answer, same verdict
  EXPECT_FALSE(CheckDhParams(p.substr(1), 3));  // 2040 bits
  EXPECT_TRUE(internal::IsSafePrime(p));         // the test the cache saves
  // The prime is 2 mod 3, so taking 2 away leaves a multiple of 3.
  EXPECT_FALSE(internal::IsSafePrime(notPrime));

  // The known prime ends in 0x5b and has a non-zero byte 7, so these edits never borrow.
  auto plus = [](Bytes x, size_t at, int d) {
    x[at] = static_cast<char>(x[at] + d);
    return x;
  };
  Bytes bound(256, '\0');
  // Byte 7 has 248 bytes after it, and 248 * 8 = 1984.
  bound[7] = 1;  // 2^1984
  // Taking 1 from byte 7 takes 2^1984 from the whole number, which gives the upper end of the
  // accepted range.
  const Bytes pMinusBound = plus(p, 7, -1);
  struct Case {
    const char* name;
    Bytes x;
    bool ok;
  } cases[] = {
      {"zero", Bytes(), false},
      {"one", Bytes(1, '\1'), false},
      {"2^1984 - 1", Bytes(8, '\0') + Bytes(248, '\xff'), false},
      {"2^1984", bound, true},
      {"p - 2^1984", pMinusBound, true},
      {"p - 2^1984 + 1", plus(pMinusBound, 255, 1), false},
      {"p - 1", plus(p, 255, -1), false},
      {"p", p, false},
  };
  // The rows sit on both sides of each limit: 2^1984 and p - 2^1984 are accepted, and their
  // neighbours one step outside are refused.
  for (const auto& c : cases) EXPECT_EQ(CheckDhValue(c.x, p).ok(), c.ok) << c.name;
}

}  // namespace
}  // namespace qp::crypto
