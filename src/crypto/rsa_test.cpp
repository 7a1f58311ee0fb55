#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "crypto/crypto.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::BigOf;
using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

std::string ReadData(const std::string& rel) {
  std::ifstream in(std::string(QP_DATA_DIR) + "/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int64_t FingerprintOf(const nlohmann::json& key) {
  return static_cast<int64_t>(std::stoull(key["fingerprint"].get<std::string>(), nullptr, 16));
}

TEST(Rsa, FingerprintsAndPem) {
  auto v = LoadVectors("rsa.json");
  const auto& prod = v["production_key"];
  EXPECT_EQ(RsaFingerprint(BigOf(prod["n"]), BigOf(prod["e"])), FingerprintOf(prod));
  EXPECT_EQ(static_cast<uint64_t>(FingerprintOf(prod)), 0xd09d1d85de64fd85u);

  auto fromFile = ParseRsaPublicKeysPem(ReadData("telegram/production-rsa-keys.pem"));
  ASSERT_TRUE(fromFile) << fromFile.error().text;
  ASSERT_EQ(fromFile->size(), 1u);
  EXPECT_EQ(Hex((*fromFile)[0].n), prod["n"].get<std::string>());
  EXPECT_EQ((*fromFile)[0].fingerprint, FingerprintOf(prod));

  // Two keys in one text, with other blocks and text around them.
  const auto& test = v["test_key"];
  std::string both = "comment\n" + test["public_pem"].get<std::string>() +
                     "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                     ReadData("telegram/production-rsa-keys.pem");
  auto keys = ParseRsaPublicKeysPem(both);
  ASSERT_TRUE(keys) << keys.error().text;
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].fingerprint, FingerprintOf(test));
  EXPECT_EQ(Hex((*keys)[0].e), "010001");
  EXPECT_EQ((*keys)[1].fingerprint, FingerprintOf(prod));

  EXPECT_EQ(RsaPublicKeyPem((*keys)[0]), test["public_pem"].get<std::string>());

  // The same key as an SPKI "PUBLIC KEY" block (`openssl rsa -pubout`).
  auto spki = ParseRsaPublicKeysPem(ReadData("crypto/rsa-test-key-spki.pem"));
  ASSERT_TRUE(spki) << spki.error().text;
  ASSERT_EQ(spki->size(), 1u);
  EXPECT_EQ((*spki)[0].fingerprint, FingerprintOf(test));
  EXPECT_EQ(Hex((*spki)[0].n), Hex(BigOf(test["n"])));
}

TEST(Rsa, BadPemIsAnError) {
  for (const char* pem : {"", "no pem here",
                          "-----BEGIN RSA PUBLIC KEY-----\nnot base64!\n-----END RSA PUBLIC KEY-----\n",
                          "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEAtXwZ\n",
                          // well-formed base64 of a cut-off key
                          "-----BEGIN RSA PUBLIC KEY-----\nMIIBCgKCAQEAtXwZ\n-----END RSA PUBLIC KEY-----\n"}) {
    SCOPED_TRACE(pem);
    EXPECT_FALSE(ParseRsaPublicKeysPem(pem));
    EXPECT_FALSE(ParseRsaPrivateKeyPem(pem));
  }
  // A private key is not read from public blocks, nor from an encrypted block.
  auto v = LoadVectors("rsa.json");
  EXPECT_FALSE(ParseRsaPrivateKeyPem(v["test_key"]["public_pem"].get<std::string>()));
  EXPECT_FALSE(ParseRsaPrivateKeyPem(
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
      "MIIBCgKCAQEAtXwZ\n-----END RSA PRIVATE KEY-----\n"));
  // A public key of another algorithm in an SPKI block is an error, not skipped.
  EXPECT_FALSE(ParseRsaPublicKeysPem(
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
      "-----END PUBLIC KEY-----\n"));
}

// Every RSA_PAD trace of the vectors, with its padding and temp keys replayed in order
// (one trace has a first temp key whose result is not below the modulus).
TEST(Rsa, PadTraces) {
  auto v = LoadVectors("rsa.json");
  auto prodKeys = ParseRsaPublicKeysPem(ReadData("telegram/production-rsa-keys.pem"));
  ASSERT_TRUE(prodKeys);
  auto testKeys = ParseRsaPublicKeysPem(v["test_key"]["public_pem"].get<std::string>());
  ASSERT_TRUE(testKeys);
  bool sawRetry = false;
  for (const auto& trace : v["rsa_pad"]) {
    SCOPED_TRACE(trace["name"].get<std::string>());
    const RsaPublicKey& key = trace["key_fingerprint"] == v["production_key"]["fingerprint_wire"]
                                  ? (*prodKeys)[0]
                                  : (*testKeys)[0];
    size_t next = 0;
    RsaPadRandom random;
    random.padding = [&](size_t n) {
      EXPECT_EQ(n, Unhex(trace["padding"]).size());
      return Unhex(trace["padding"]);
    };
    random.tempKey = [&] { return Unhex(trace["attempts"][next++]["temp_key"]); };
    auto enc = RsaPad(Unhex(trace["data"]), key, &random);
    ASSERT_TRUE(enc) << enc.error().text;
    EXPECT_EQ(next, trace["attempts"].size());
    EXPECT_EQ(Hex(*enc), trace["encrypted_data"].get<std::string>());
    sawRetry |= trace["attempts"].size() > 1;
  }
  EXPECT_TRUE(sawRetry);
}

TEST(Rsa, PadRejectsLongData) {
  auto v = LoadVectors("rsa.json");
  auto keys = ParseRsaPublicKeysPem(v["test_key"]["public_pem"].get<std::string>());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(RsaPad(Bytes(144, 'x'), (*keys)[0]));
  EXPECT_FALSE(RsaPad(Bytes(145, 'x'), (*keys)[0]));
}

// The server side: private key from PEM (both PKCS#1 and PKCS#8), then RSA_PAD undone.
TEST(Rsa, PadDecryptWithPrivateKey) {
  auto v = LoadVectors("rsa.json");
  const auto& test = v["test_key"];
  // The vector's test key as OpenSSL writes it (`openssl rsa -traditional`, `openssl pkcs8`).
  for (const char* file : {"crypto/rsa-test-key-pkcs1.pem", "crypto/rsa-test-key-pkcs8.pem"}) {
    SCOPED_TRACE(file);
    auto key = ParseRsaPrivateKeyPem(ReadData(file));
    ASSERT_TRUE(key) << key.error().text;
    EXPECT_EQ(Hex(key->d), test["d"].get<std::string>());
    EXPECT_EQ(key->pub.fingerprint, FingerprintOf(test));
    for (const auto& trace : v["rsa_pad"]) {
      if (trace["key_fingerprint"] != test["fingerprint_wire"]) continue;
      Bytes encrypted = Unhex(trace["encrypted_data"]);
      auto plain = RsaPadDecrypt(encrypted, *key);
      ASSERT_TRUE(plain) << plain.error().text;
      EXPECT_EQ(Hex(*plain), trace["data_with_padding"].get<std::string>());
      encrypted[100] ^= 1;
      EXPECT_FALSE(RsaPadDecrypt(encrypted, *key));
      EXPECT_FALSE(RsaPadDecrypt(Unhex(test["n"]), *key));  // not below the modulus
    }
  }
}

TEST(Rsa, GeneratedKeyRoundTrip) {
  RsaPrivateKey key = GenerateRsaKey(2048);
  ASSERT_EQ(key.pub.n.size(), 256u);
  EXPECT_EQ(key.pub.fingerprint, RsaFingerprint(key.pub.n, key.pub.e));
  auto parsed = ParseRsaPublicKeysPem(RsaPublicKeyPem(key.pub));
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)[0].n, key.pub.n);
  Bytes data = RandomBytes(144);
  auto enc = RsaPad(data, key.pub);
  ASSERT_TRUE(enc);
  ASSERT_EQ(enc->size(), 256u);
  auto dec = RsaPadDecrypt(*enc, key);
  ASSERT_TRUE(dec) << dec.error().text;
  EXPECT_EQ(dec->substr(0, 144), data);
}

}  // namespace
}  // namespace qp::crypto
