#include "json/base64.h"

#include <gtest/gtest.h>

namespace qp::json {
namespace {

TEST(Base64, RoundTrip) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"tg_me", "dGdfbWU="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto d = Base64Decode(encoded);
    ASSERT_TRUE(d) << encoded;
    EXPECT_EQ(*d, plain);
  }
  auto wrapped = Base64Decode("Zm9v\r\nZg==\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, "foof");
}

TEST(Base64, UrlFormHasNoPaddingAndNoPlusOrSlash) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},  // "+/+/" in the standard alphabet
      {std::string("\x00\xfb\xf0", 3), "APvw"},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64UrlEncode(c.data), c.want) << c.want;
}

TEST(Base64, Rejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Zm9-", "illegal base64 data at input byte 3"},
      {"Zg===", "illegal base64 data at input byte 4"},
  };
  for (const auto& [in, err] : cases) {
    auto d = Base64Decode(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error().text, err) << in;
  }
}

}  // namespace
}  // namespace qp::json
