// Costs of the crypto on the paths that run per message and per connection.
#include <benchmark/benchmark.h>

#include <cstring>

#include "crypto/crypto.h"

namespace qp::crypto {
namespace {

Bytes FixedKey() {
  Bytes key(256, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 31 + 7);
  return key;
}

// A 1 KB plaintext: 32-byte header, a 976-byte body and 16 bytes of padding.
Bytes Plaintext() {
  Bytes p(1024, 'b');
  const uint32_t bodyLen = 1024 - 32 - 16;
  std::memcpy(p.data() + 28, &bodyLen, 4);
  return p;
}

// One encrypted-message round: the client encrypts, the server decrypts and checks.
void BM_MessageRound1K(benchmark::State& state) {
  const Bytes key = FixedKey(), plain = Plaintext();
  for (auto _ : state) {
    Bytes packet = EncryptMessage(key, plain, 0);
    auto back = DecryptMessage(key, packet, 0);
    if (!back) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_MessageRound1K);

void BM_AesIgeEncrypt1K(benchmark::State& state) {
  const Bytes key(32, 'k'), iv(32, 'i'), data(1024, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(AesIgeEncrypt(data, key, iv));
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_AesIgeEncrypt1K);

// The client's public-key step of the key exchange.
void BM_RsaPad(benchmark::State& state) {
  static const RsaPrivateKey key = GenerateRsaKey(2048);
  const Bytes data(144, 'd');
  for (auto _ : state) benchmark::DoNotOptimize(RsaPad(data, key.pub));
}
BENCHMARK(BM_RsaPad)->Unit(benchmark::kMicrosecond);

// g^b mod p and g_a^b mod p of the key exchange: one 2048-bit modular exponentiation.
void BM_DhModPow2048(benchmark::State& state) {
  Bytes p(256, '\xff'), b = RandomBytes(256);
  for (auto _ : state) benchmark::DoNotOptimize(ModPow(Bytes(1, '\3'), b, p));
}
BENCHMARK(BM_DhModPow2048)->Unit(benchmark::kMicrosecond);

// The two-step password's key derivation: PBKDF2-HMAC-SHA512 with 100000 iterations.
void BM_Pbkdf2Srp(benchmark::State& state) {
  const Bytes password(32, 'p'), salt(40, 's');
  for (auto _ : state) benchmark::DoNotOptimize(Pbkdf2HmacSha512(password, salt, 100000, 64));
}
BENCHMARK(BM_Pbkdf2Srp)->Unit(benchmark::kMillisecond);

// AES-256-CTR of the obfuscated transport over a 1 KB packet.
void BM_AesCtr1K(benchmark::State& state) {
  AesCtr ctr(Bytes(32, 'k'), Bytes(16, 'i'));
  Bytes data(1024, 'd');
  for (auto _ : state) {
    ctr.Apply(data.data(), data.size());
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_AesCtr1K);

}  // namespace
}  // namespace qp::crypto
