/*
 * Compares the encoded wrappers with stored hex vectors, then checks the nesting of the first
 * request against the same wrappers composed by hand, and last the default settings of this build.
 */
#include "telegram/connection/first_request.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/test_vectors.h"

namespace qp::telegram {
namespace {

using crypto::testing::Hex;
using crypto::testing::Unhex;

TEST(FirstRequest, WrappersEncodeLikeTheVectors) {
  auto v = crypto::testing::LoadVectors("tl.json");
  // An unknown name is recorded as a failure and gives an empty string, so the comparison that
  // asked for it fails as well.
  auto hexOf = [&](const std::string& name) {
    for (const auto& c : v["cases"]) {
      if (c["name"] == name) return c["hex"].get<std::string>();
    }
    ADD_FAILURE() << name;
    return std::string();
  };
  InitSettings s;
  s.apiId = 123456;
  s.deviceModel = "PC 64bit";
  s.systemVersion = "Linux 6.1";
  s.appVersion = "1.0.0";
  Bytes getConfig = Unhex(hexOf("help.getConfig"));
  EXPECT_EQ(Hex(WithoutUpdates(getConfig)), hexOf("invokeWithoutUpdates(help.getConfig)"));
  EXPECT_EQ(Hex(WithLayer(200, getConfig)), hexOf("invokeWithLayer(200, help.getConfig)"));
  EXPECT_EQ(Hex(WithLayer(200, InitConnection(s, WithoutUpdates(getConfig)))),
            hexOf("invokeWithLayer(200, initConnection(invokeWithoutUpdates(help.getConfig)))"));

  // The first request nests one more invokeWithoutUpdates outside and one around
  // initConnection, so the server pushes no updates on the connection.
  Bytes first = FirstRequest(s);
  EXPECT_EQ(Hex(first), Hex(WithoutUpdates(WithLayer(200, WithoutUpdates(InitConnection(
                            s, WithoutUpdates(getConfig)))))));
}

TEST(FirstRequest, DefaultSettingsNameThisBuild) {
  InitSettings s = DefaultInitSettings(2040);
  EXPECT_EQ(s.apiId, 2040);
#if defined(__clang__)
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the version text is left open.
  EXPECT_EQ(s.deviceModel.rfind("clang ", 0), 0u);
#else
  EXPECT_EQ(s.deviceModel, std::string("gcc ") + __VERSION__);
#endif
#if defined(__linux__)
  EXPECT_EQ(s.systemVersion, "linux");
#endif
  // Pinned as a literal, so a change of mtproto::kVersion has to be made here too.
  EXPECT_EQ(s.appVersion, "1.0.0");
  EXPECT_EQ(s.systemLangCode, "en");
  EXPECT_EQ(s.langPack, "");
  EXPECT_EQ(s.langCode, "en");
}

}  // namespace
}  // namespace qp::telegram
