// BigNum on libgcrypt's MPIs. libgcrypt wipes an MPI's limbs when it frees them.
#include <utility>

#include "crypto/backend.h"
#include "crypto/bignum.h"
#include "crypto/gcrypt/library.h"

namespace qp::crypto {

using internal::Fatal;

namespace {

// Turns the untyped handle kept in v_ back into the library's type.
gcry_mpi_t M(void* v) { return static_cast<gcry_mpi_t>(v); }

// Gives a new MPI of value zero. Initialising the library here covers the constructors that start
// from it, so a BigNum may be the first use of libgcrypt in the process.
gcry_mpi_t New() {
  internal::EnsureGcrypt();
  gcry_mpi_t m = gcry_mpi_new(0);
  if (!m) Fatal("gcry_mpi_new");
  return m;
}

}  // namespace

#define QP_MPI(x) M((x).v_)

BigNum::BigNum() : v_(New()) {}

BigNum::BigNum(uint64_t value) : v_(New()) {
  // gcry_mpi_set_ui takes an unsigned long, 32 bits on Windows.
  gcry_mpi_set_ui(M(v_), static_cast<unsigned long>(value >> 32));
  // The high half was set first and now moves up to make room for the low one: 0x100000005 is set
  // as 1, shifted to 0x100000000, and then 5 is added.
  gcry_mpi_lshift(M(v_), M(v_), 32);
  gcry_mpi_add_ui(M(v_), M(v_), static_cast<unsigned long>(value & 0xffffffffu));
}

BigNum BigNum::FromBytes(BytesView bigEndian) {
  internal::EnsureGcrypt();
  // An empty view is the number zero, and its data pointer, which may be null, is not handed to
  // the scanner.
  if (bigEndian.empty()) return BigNum();
  gcry_mpi_t m = nullptr;
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, bigEndian.data(), bigEndian.size(), nullptr))
    Fatal("gcry_mpi_scan");
  return BigNum(Adopt{}, m);
}

// Sets one bit in a fresh zero, so exponent 1984 gives a number of 1985 bits. The exponent must
// not be negative, as the cast would make it huge.
BigNum BigNum::PowerOfTwo(int exponent) {
  BigNum r;
  gcry_mpi_set_bit(M(r.v_), static_cast<unsigned>(exponent));
  return r;
}

// The handle is null after a move, and gcry_mpi_release ignores null.
BigNum::~BigNum() { gcry_mpi_release(M(v_)); }

BigNum::BigNum(const BigNum& other) : v_(gcry_mpi_copy(QP_MPI(other))) {
  if (!v_) Fatal("gcry_mpi_copy");
}

BigNum& BigNum::operator=(const BigNum& other) {
  if (this == &other) return *this;
  if (!v_) v_ = New();  // assigned after a move
  // Copies the value into the MPI already owned, so the two objects stay independent.
  gcry_mpi_set(M(v_), QP_MPI(other));
  return *this;
}

// Takes the handle and leaves other with null. After that other may only be destroyed or assigned
// to, as the arithmetic and conversions need a real MPI.
BigNum::BigNum(BigNum&& other) noexcept : v_(other.v_) { other.v_ = nullptr; }

BigNum& BigNum::operator=(BigNum&& other) noexcept {
  // The old number of this object passes to other and is released with it. Self-assignment swaps
  // the handle with itself and changes nothing.
  std::swap(v_, other.v_);
  return *this;
}

Bytes BigNum::ToBytes() const {
  // Rounds the bits up to whole bytes: 9 bits take 2 bytes and 2048 take 256. Zero has no bits and
  // gives an empty result.
  Bytes out((static_cast<size_t>(Bits()) + 7) / 8, '\0');
  if (out.empty()) return out;
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, reinterpret_cast<unsigned char*>(out.data()), out.size(),
                     &written, QP_MPI(*this)))
    Fatal("gcry_mpi_print");
  out.resize(written);
  return out;
}

// Left-pads with zeros to exactly width bytes. Unlike PadBig, a number that is too wide ends the
// process instead of coming back longer.
Bytes BigNum::ToBytes(size_t width) const {
  Bytes minimal = ToBytes();
  if (minimal.size() > width) Fatal("BigNum::ToBytes: number wider than the width");
  return Bytes(width - minimal.size(), '\0') + minimal;
}

int BigNum::Bits() const { return static_cast<int>(gcry_mpi_get_nbits(QP_MPI(*this))); }
bool BigNum::IsZero() const { return gcry_mpi_cmp_ui(QP_MPI(*this), 0) == 0; }
bool BigNum::IsOdd() const { return gcry_mpi_test_bit(QP_MPI(*this), 0); }

// The remainder is below a 32-bit divisor, so it fits the return type. The divisor must not be
// zero.
uint32_t BigNum::Mod(uint32_t divisor) const {
  BigNum d(divisor), r;
  gcry_mpi_mod(M(r.v_), QP_MPI(*this), M(d.v_));
  unsigned int value = 0;
  if (gcry_mpi_get_ui(&value, M(r.v_))) Fatal("gcry_mpi_get_ui");
  return value;
}

// gcry_prime_check returns an error code, so zero is the answer for a probable prime.
bool BigNum::IsProbablePrime() const { return gcry_prime_check(QP_MPI(*this), 0) == 0; }

BigNum operator+(const BigNum& a, const BigNum& b) {
  BigNum r;
  gcry_mpi_add(M(r.v_), QP_MPI(a), QP_MPI(b));
  return r;
}

// MPIs carry a sign, so subtracting a larger number gives a negative one and does not wrap.
BigNum operator-(const BigNum& a, const BigNum& b) {
  BigNum r;
  gcry_mpi_sub(M(r.v_), QP_MPI(a), QP_MPI(b));
  return r;
}

BigNum operator*(const BigNum& a, const BigNum& b) {
  BigNum r;
  gcry_mpi_mul(M(r.v_), QP_MPI(a), QP_MPI(b));
  return r;
}

BigNum operator>>(const BigNum& a, int bits) {
  BigNum r;
  gcry_mpi_rshift(M(r.v_), QP_MPI(a), static_cast<unsigned>(bits));
  return r;
}

// Only the sign of gcry_mpi_cmp's result counts; comparing it with 0 turns that sign into an
// ordering.
std::strong_ordering operator<=>(const BigNum& a, const BigNum& b) {
  return gcry_mpi_cmp(QP_MPI(a), QP_MPI(b)) <=> 0;
}

BigNum BigNum::ModAdd(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  gcry_mpi_addm(M(r.v_), QP_MPI(a), QP_MPI(b), QP_MPI(mod));
  return r;
}

// The result is reduced into 0 to mod-1 even when b is larger than a: 3 - 5 modulo 7 gives 5.
BigNum BigNum::ModSub(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  gcry_mpi_subm(M(r.v_), QP_MPI(a), QP_MPI(b), QP_MPI(mod));
  return r;
}

BigNum BigNum::ModMul(const BigNum& a, const BigNum& b, const BigNum& mod) {
  BigNum r;
  gcry_mpi_mulm(M(r.v_), QP_MPI(a), QP_MPI(b), QP_MPI(mod));
  return r;
}

// libgcrypt guards the table lookups of its exponentiation against cache timing; unlike
// OpenSSL's Montgomery ladder the window scan still follows the exponent's bits.
BigNum BigNum::ModExp(const BigNum& base, const BigNum& exp, const BigNum& mod) {
  BigNum r;
  gcry_mpi_powm(M(r.v_), QP_MPI(base), QP_MPI(exp), QP_MPI(mod));
  return r;
}

}  // namespace qp::crypto
