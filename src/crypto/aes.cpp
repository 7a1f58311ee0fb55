// AES-IGE built from single block operations: the processor's AES instructions where it has
// them, the backend's AES otherwise. (The AES-256-CTR stream is the backend's own.)
#if defined(__x86_64__)
#include <wmmintrin.h>
#endif

#include <cstring>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace qp::crypto {
namespace {

constexpr size_t kBlock = 16;

// The AES instructions, where the processor has them: no library context and (with OpenSSL) no
// algorithm fetch, which would cost a short run more than all its encryption. Same results as
// the backend's AES (the test vectors run through both paths).
#if defined(__x86_64__)
bool HaveAesInstructions() {
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
  return have;
}

class AesNi {
 public:
  // `key` is 16 or 32 bytes.
  __attribute__((target("aes,sse2"))) AesNi(BytesView key, bool encrypt) : encrypt_(encrypt) {
    rounds_ = key.size() == 16 ? 10 : 14;
    __m128i enc[15];
    if (rounds_ == 10) Expand128(key, enc);
    else Expand256(key, enc);
    if (encrypt) {
      std::memcpy(keys_, enc, sizeof enc);
    } else {  // the equivalent inverse cipher: reversed keys, InvMixColumns on the middle ones
      keys_[0] = enc[rounds_];
      for (int i = 1; i < rounds_; ++i) keys_[i] = _mm_aesimc_si128(enc[rounds_ - i]);
      keys_[rounds_] = enc[0];
    }
    for (__m128i& k : enc) k = _mm_setzero_si128();
  }
  __attribute__((target("aes,sse2"))) ~AesNi() {
    for (__m128i& k : keys_) k = _mm_setzero_si128();
  }

  __attribute__((target("aes,sse2"))) void Block(const unsigned char* in, unsigned char* out) const {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), keys_[0]);
    if (encrypt_) {
      for (int i = 1; i < rounds_; ++i) x = _mm_aesenc_si128(x, keys_[i]);
      x = _mm_aesenclast_si128(x, keys_[rounds_]);
    } else {
      for (int i = 1; i < rounds_; ++i) x = _mm_aesdec_si128(x, keys_[i]);
      x = _mm_aesdeclast_si128(x, keys_[rounds_]);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x);
  }

 private:
  // w ^ (w << 32) ^ (w << 64) ^ (w << 96): the running xor of one key-schedule step.
  __attribute__((target("aes,sse2"))) static __m128i Spread(__m128i w) {
    w = _mm_xor_si128(w, _mm_slli_si128(w, 4));
    w = _mm_xor_si128(w, _mm_slli_si128(w, 4));
    return _mm_xor_si128(w, _mm_slli_si128(w, 4));
  }
  template <int kRcon>
  __attribute__((target("aes,sse2"))) static __m128i Step(__m128i prev, __m128i from) {
    return _mm_xor_si128(Spread(prev),
                         _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, kRcon), 0xff));
  }
  // The second half-step of AES-256: SubWord without rotation or round constant.
  __attribute__((target("aes,sse2"))) static __m128i SubStep(__m128i prev, __m128i from) {
    return _mm_xor_si128(Spread(prev),
                         _mm_shuffle_epi32(_mm_aeskeygenassist_si128(from, 0), 0xaa));
  }
  __attribute__((target("aes,sse2"))) static void Expand128(BytesView key, __m128i* k) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    k[1] = Step<0x01>(k[0], k[0]);
    k[2] = Step<0x02>(k[1], k[1]);
    k[3] = Step<0x04>(k[2], k[2]);
    k[4] = Step<0x08>(k[3], k[3]);
    k[5] = Step<0x10>(k[4], k[4]);
    k[6] = Step<0x20>(k[5], k[5]);
    k[7] = Step<0x40>(k[6], k[6]);
    k[8] = Step<0x80>(k[7], k[7]);
    k[9] = Step<0x1b>(k[8], k[8]);
    k[10] = Step<0x36>(k[9], k[9]);
  }
  __attribute__((target("aes,sse2"))) static void Expand256(BytesView key, __m128i* k) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
    k[2] = Step<0x01>(k[0], k[1]);
    k[3] = SubStep(k[1], k[2]);
    k[4] = Step<0x02>(k[2], k[3]);
    k[5] = SubStep(k[3], k[4]);
    k[6] = Step<0x04>(k[4], k[5]);
    k[7] = SubStep(k[5], k[6]);
    k[8] = Step<0x08>(k[6], k[7]);
    k[9] = SubStep(k[7], k[8]);
    k[10] = Step<0x10>(k[8], k[9]);
    k[11] = SubStep(k[9], k[10]);
    k[12] = Step<0x20>(k[10], k[11]);
    k[13] = SubStep(k[11], k[12]);
    k[14] = Step<0x40>(k[12], k[13]);
  }

  bool encrypt_;
  int rounds_;
  __m128i keys_[15];
};
#else
bool HaveAesInstructions() { return false; }
struct AesNi {
  AesNi(BytesView, bool) {}
  void Block(const unsigned char*, unsigned char*) const {}
};
#endif

inline void Xor16(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
  for (size_t i = 0; i < kBlock; ++i) dst[i] = a[i] ^ b[i];
}

Status CheckIgeArgs(BytesView data, BytesView key, BytesView iv) {
  if (key.size() != 16 && key.size() != 32) return Error("aes-ige: key must be 16 or 32 bytes");
  if (iv.size() != 32) return Error("aes-ige: iv must be 32 bytes");
  if (data.size() % kBlock != 0) return Error("aes-ige: data length is not a multiple of 16");
  return Status::Ok();
}

template <class Blocks>
Bytes IgeWith(Blocks& ecb, BytesView data, BytesView iv, bool encrypt);

// Encryption: c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}; decryption: p_i = D(c_i ^ p_{i-1}) ^ c_{i-1};
// iv = c_0 || p_0. Both read out_i = F(in_i ^ out_{i-1}) ^ in_{i-1}, from different iv halves.
Result<Bytes> Ige(BytesView data, BytesView key, BytesView iv, bool encrypt,
                  bool instructions = true) {
  QP_TRY(CheckIgeArgs(data, key, iv));
  if (instructions && HaveAesInstructions()) {
    AesNi aes(key, encrypt);
    return IgeWith(aes, data, iv, encrypt);
  }
  // One context per thread and direction, re-keyed per call: the key schedule is cheap, a
  // fresh context per call is not.
  thread_local internal::AesBlocks encryptor(true), decryptor(false);
  internal::AesBlocks& ecb = encrypt ? encryptor : decryptor;
  ecb.SetKey(key);
  return IgeWith(ecb, data, iv, encrypt);
}

template <class Blocks>
Bytes IgeWith(Blocks& ecb, BytesView data, BytesView iv, bool encrypt) {
  Bytes out(data.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* in = internal::U8(data);
  unsigned char prevOut[kBlock], prevIn[kBlock], x[kBlock];
  std::memcpy(prevOut, iv.data() + (encrypt ? 0 : kBlock), kBlock);
  std::memcpy(prevIn, iv.data() + (encrypt ? kBlock : 0), kBlock);
  for (size_t off = 0; off < data.size(); off += kBlock) {
    Xor16(x, in + off, prevOut);
    ecb.Block(x, o + off);
    Xor16(o + off, o + off, prevIn);
    std::memcpy(prevIn, in + off, kBlock);
    std::memcpy(prevOut, o + off, kBlock);
  }
  return out;
}

}  // namespace

Result<Bytes> AesIgeEncrypt(BytesView data, BytesView key, BytesView iv) {
  return Ige(data, key, iv, true);
}

Result<Bytes> AesIgeDecrypt(BytesView data, BytesView key, BytesView iv) {
  return Ige(data, key, iv, false);
}

Result<Bytes> internal::AesIgeWithLibrary(BytesView data, BytesView key, BytesView iv,
                                          bool encrypt) {
  return Ige(data, key, iv, encrypt, false);
}

}  // namespace qp::crypto
