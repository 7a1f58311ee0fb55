// BigNum on OpenSSL's BIGNUM.
#include <openssl/bn.h>

#include <memory>

#include "crypto/backend.h"
#include "crypto/bignum.h"

namespace qp::crypto {

using internal::Fatal;

namespace {

// v_ is an untyped pointer; Raw gives the writable BIGNUM, QP_BN below the const view for
// operands.
BIGNUM* Raw(void* v) { return static_cast<BIGNUM*>(v); }

BIGNUM* New() {
  BIGNUM* b = BN_new();
  if (!b) Fatal("BN_new");
  return b;
}

// One scratch context per thread, kept: a fresh one per operation costs more than a small
// operation itself.
BN_CTX* Ctx() {
  struct Free {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  };
  // A BN_CTX must not be used by two threads at once, hence thread_local; the deleter frees it
  // when its thread ends.
  thread_local std::unique_ptr<BN_CTX, Free> ctx([] {
    BN_CTX* c = BN_CTX_new();
    if (!c) Fatal("BN_CTX_new");
    return c;
  }());
  return ctx.get();
}

// For OpenSSL calls that return 0 on failure. Fatal aborts the process, so the arithmetic below
// has no error result for callers to test.
void Check(int ok, const char* what) {
  if (!ok) Fatal(what);
}

}  // namespace

#define QP_BN(x) static_cast<const BIGNUM*>((x).v_)

BigNum::BigNum() : v_(New()) {}

BigNum::BigNum(uint64_t value) : v_(New()) {
  Check(BN_set_word(Raw(v_), static_cast<BN_ULONG>(value)), "BN_set_word");
}

// The null last argument makes OpenSSL allocate the number, which the Adopt constructor takes
// over. Leading zero bytes do not change the value, and empty input gives zero.
BigNum BigNum::FromBytes(BytesView bigEndian) {
  BIGNUM* b = BN_bin2bn(reinterpret_cast<const unsigned char*>(bigEndian.data()),
                        static_cast<int>(bigEndian.size()), nullptr);
  if (!b) Fatal("BN_bin2bn");
  return BigNum(Adopt{}, b);
}

// Sets one bit in a fresh zero, so exponent 11 gives 2048. A negative exponent is fatal.
BigNum BigNum::PowerOfTwo(int exponent) {
  BigNum r;
  Check(BN_set_bit(Raw(r.v_), exponent), "BN_set_bit");
  return r;
}

// Wipes the digits before freeing them, and accepts the null left by a move.
BigNum::~BigNum() { BN_clear_free(Raw(v_)); }

// BN_dup returns null for a null source, so copying a moved-from number is fatal.
BigNum::BigNum(const BigNum& other) : v_(BN_dup(QP_BN(other))) {
  if (!v_) Fatal("BN_dup");
}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this == &other) return *this;
  if (!v_) v_ = New();  // assigned after a move
  Check(BN_copy(Raw(v_), QP_BN(other)) != nullptr, "BN_copy");
  return *this;
}

// The source is left null: from then on it may only be destroyed or assigned to.
BigNum::BigNum(BigNum&& other) noexcept : v_(other.v_) { other.v_ = nullptr; }

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  // The old value moves into other and lives until other is destroyed or reassigned. Self-move
  // changes nothing.
  std::swap(v_, other.v_);
  return *this;
}

// Minimal length: 65537 gives 01 00 01 and zero gives an empty string. The sign is not written.
Bytes BigNum::ToBytes() const {
  Bytes out(static_cast<size_t>(BN_num_bytes(QP_BN(*this))), '\0');
  BN_bn2bin(QP_BN(*this), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Pads with zeros on the left: 65537 at width 4 gives 00 01 00 01. A value too large for width is
// fatal, not truncated.
Bytes BigNum::ToBytes(size_t width) const {
  Bytes out(width, '\0');
  if (BN_bn2binpad(QP_BN(*this), reinterpret_cast<unsigned char*>(out.data()),
                   static_cast<int>(width)) < 0)
    Fatal("BN_bn2binpad");
  return out;
}

int BigNum::Bits() const { return BN_num_bits(QP_BN(*this)); }
bool BigNum::IsZero() const { return BN_is_zero(QP_BN(*this)); }
bool BigNum::IsOdd() const { return BN_is_odd(QP_BN(*this)); }

uint32_t BigNum::Mod(uint32_t divisor) const {
  BN_ULONG r = BN_mod_word(QP_BN(*this), divisor);
  // The all-ones word is OpenSSL's error value, returned for a zero divisor. A true remainder is
  // below the 32-bit divisor and cannot equal it.
  if (r == static_cast<BN_ULONG>(-1)) Fatal("BN_mod_word");
  return static_cast<uint32_t>(r);
}

bool BigNum::IsProbablePrime() const {
  // 1 means probably prime, 0 composite; a negative result is a failure of the test itself and
  // must not pass for "composite".
  int r = BN_check_prime(QP_BN(*this), Ctx(), nullptr);
  if (r < 0) Fatal("BN_check_prime");
  return r == 1;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
  BigNum r;
  Check(BN_add(Raw(r.v_), QP_BN(a), QP_BN(b)), "BN_add");
  return r;
}

// The result may be negative, as 3 - 5 = -2; ModSub is the form that stays within a modulus.
BigNum operator-(const BigNum& a, const BigNum& b) {
  BigNum r;
  Check(BN_sub(Raw(r.v_), QP_BN(a), QP_BN(b)), "BN_sub");
  return r;
}

BigNum operator*(const BigNum& a, const BigNum& b) {
  BigNum r;
  Check(BN_mul(Raw(r.v_), QP_BN(a), QP_BN(b), Ctx()), "BN_mul");
  return r;
}

BigNum operator>>(const BigNum& a, int bits) {
  BigNum r;
  Check(BN_rshift(Raw(r.v_), QP_BN(a), bits), "BN_rshift");
  return r;
}

// BN_cmp gives -1, 0 or 1 and takes the sign into account; comparing that with 0 yields the
// ordering.
std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) {
  return BN_cmp(QP_BN(a), QP_BN(b)) <=> 0;
}

BigNum BigNum::ModAdd(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  Check(BN_mod_add(Raw(r.v_), QP_BN(a), QP_BN(b), QP_BN(mod), Ctx()), "BN_mod_add");
  return r;
}

// The result is brought into the range from 0 to mod - 1: 3 - 5 modulo 7 is 5.
BigNum BigNum::ModSub(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  Check(BN_mod_sub(Raw(r.v_), QP_BN(a), QP_BN(b), QP_BN(mod), Ctx()), "BN_mod_sub");
  return r;
}

BigNum BigNum::ModMul(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  Check(BN_mod_mul(Raw(r.v_), QP_BN(a), QP_BN(b), QP_BN(mod), Ctx()), "BN_mod_mul");
  return r;
}

BigNum BigNum::ModExp(const BigNum& base, const BigNum& exp, const BigNum& mod) {
  BigNum r;
  // Constant time needs Montgomery arithmetic, which needs an odd modulus (primes, RSA n).
  // The flag goes on a copy: exp is not ours to mark.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> secret(nullptr, BN_clear_free);
  const BIGNUM* e = QP_BN(exp);
  if (BN_is_odd(QP_BN(mod))) {
    secret.reset(BN_dup(e));
    if (!secret) Fatal("BN_dup");
    // The flag makes BN_mod_exp choose its constant-time routine. The copy must outlive that call,
    // and is wiped when secret goes out of scope.
    BN_set_flags(secret.get(), BN_FLG_CONSTTIME);
    e = secret.get();
  }
  Check(BN_mod_exp(Raw(r.v_), QP_BN(base), e, QP_BN(mod), Ctx()), "BN_mod_exp");
  return r;
}

}  // namespace qp::crypto
