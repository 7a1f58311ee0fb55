#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "crypto/srp_trace.h"
#include "crypto/test_vectors.h"

namespace qp::crypto {
namespace {

using testing::Hex;
using testing::LoadVectors;
using testing::Unhex;

TEST(Srp, VectorsWithIntermediates) {
  auto v = LoadVectors("srp.json");
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto& in = c["intermediate"];
    internal::SrpTrace trace;
    auto answer = internal::ComputeSrpTraced(
        c["password"].get<std::string>(), Unhex(c["salt1"]), Unhex(c["salt2"]), c["g"],
        Unhex(c["p"]), Unhex(c["srp_B"]), Unhex(c["client_secret_a"]), &trace);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(Hex(c["password"].get<std::string>()), in["password_utf8"].get<std::string>());
    EXPECT_EQ(Hex(trace.ph1), in["PH1"].get<std::string>());
    EXPECT_EQ(Hex(trace.pbkdf2), in["pbkdf2_sha512"].get<std::string>());
    EXPECT_EQ(Hex(trace.x), in["PH2_x"].get<std::string>());
    EXPECT_EQ(Hex(trace.v), Hex(Unhex(in["v"]).substr(Unhex(in["v"]).find_first_not_of('\0'))));
    EXPECT_EQ(Hex(trace.k), in["k_hash"].get<std::string>());
    EXPECT_EQ(Hex(trace.u), in["u_hash"].get<std::string>());
    EXPECT_EQ(CompareBig(trace.t, Unhex(in["g_b_minus_kv"])), 0);
    EXPECT_EQ(CompareBig(trace.s, Unhex(in["S"])), 0);
    EXPECT_EQ(Hex(trace.key), in["K"].get<std::string>());
    EXPECT_EQ(Hex(answer->A), c["expected_A"].get<std::string>());
    EXPECT_EQ(Hex(answer->M1), c["expected_M1"].get<std::string>());
    EXPECT_EQ(answer->A.size(), 256u);
  }
}

TEST(Srp, ChecksBeforeComputing) {
  auto v = LoadVectors("srp.json");
  const auto& c = v["cases"][0];
  const Bytes p = Unhex(c["p"]), b = Unhex(c["srp_B"]), a = Unhex(c["client_secret_a"]);
  Bytes notPrime = p;
  notPrime.back() = static_cast<char>(notPrime.back() - 2);
  struct Case {
    const char* name;
    int g;
    Bytes p, b, a;
  } cases[] = {
      {"g out of range", 9, p, b, a},
      {"prime not safe", 3, notPrime, b, a},
      {"B zero", 3, p, Bytes(256, '\0'), a},
      {"B equal to p", 3, p, p, a},
      {"B above p", 3, p, Bytes(256, '\xff'), a},
      {"a giving a small A", 3, p, b, Bytes(1, '\1')},
  };
  for (const auto& t : cases) {
    EXPECT_FALSE(ComputeSrp("pw", Unhex(c["salt1"]), Unhex(c["salt2"]), t.g, t.p, t.b, t.a))
        << t.name;
  }
}

TEST(Srp, RandomSecret) {
  auto v = LoadVectors("srp.json");
  const auto& c = v["cases"][1];
  auto answer = ComputeSrp(c["password"].get<std::string>(), Unhex(c["salt1"]), Unhex(c["salt2"]),
                           c["g"], Unhex(c["p"]), Unhex(c["srp_B"]), "");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->A.size(), 256u);
  EXPECT_EQ(answer->M1.size(), 32u);
  EXPECT_NE(Hex(answer->A), c["expected_A"].get<std::string>());
}

}  // namespace
}  // namespace qp::crypto
