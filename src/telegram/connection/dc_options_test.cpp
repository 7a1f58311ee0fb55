/*
 * Checks the data-centre list, the server key, the list parser, the choice of addresses and the
 * reading of a server config. The built-in values are compared with copies in the test data
 * directory, so a change to either side alone fails. The other tests build their input in place,
 * and the config goes through the TL encoder and decoder first, to reach ConfigFromTl in the form
 * a server's answer has.
 */
#include "telegram/connection/dc_options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "crypto/crypto.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

// A file that cannot be opened reads as an empty string; the callers then fail on their
// comparisons.
std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(QP_DATA_DIR) + "/telegram/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DcOptions, BuiltinListIsThePublishedOne) {
  // Rows of the table in production-dc-options.md: | id | address | marks |
  std::string md = ReadData("production-dc-options.md");
  // The first cell must be a single digit, which leaves out the table's heading and separator
  // rows. The third group takes the marks up to the next bar and may be empty.
  std::regex row(R"(\|\s*(\d)\s*\|\s*([0-9a-f.:]+)\s*\|([^|\n]*)\|)");
  std::vector<DcOptionRecord> expected;
  // A default-constructed iterator marks the end. The iterators refer to `md`, which must outlive
  // the loop.
  for (auto it = std::sregex_iterator(md.begin(), md.end(), row); it != std::sregex_iterator(); ++it) {
    DcOptionRecord o;
    o.id = std::stoi((*it)[1]);
    o.ipAddress = (*it)[2];
    std::string marks = (*it)[3];
    o.isStatic = marks.find("static") != std::string::npos;
    o.ipv6 = marks.find("ipv6") != std::string::npos;
    o.mediaOnly = marks.find("media_only") != std::string::npos;
    expected.push_back(o);
  }
  const auto& builtin = BuiltinDcOptions();
  // Guards against a pattern that matches too few rows, which would otherwise shorten the expected
  // list unnoticed. Both size checks stop the test before the loop indexes the two lists together.
  ASSERT_EQ(expected.size(), 19u);
  ASSERT_EQ(builtin.size(), expected.size());
  for (size_t i = 0; i < builtin.size(); ++i) {
    SCOPED_TRACE(expected[i].ipAddress);
    EXPECT_EQ(builtin[i].id, expected[i].id);
    EXPECT_EQ(builtin[i].ipAddress, expected[i].ipAddress);
    EXPECT_EQ(builtin[i].port, 443);
    EXPECT_EQ(builtin[i].isStatic, expected[i].isStatic);
    EXPECT_EQ(builtin[i].ipv6, expected[i].ipv6);
    EXPECT_EQ(builtin[i].mediaOnly, expected[i].mediaOnly);
    // The built-in rows carry their marks in the bool fields alone, so flags is 0 even for static
    // ones.
    EXPECT_EQ(builtin[i].flags, 0u);
    EXPECT_FALSE(builtin[i].secret.has_value());
  }
}

TEST(DcOptions, BuiltinServerKeyIsThePublishedOne) {
  EXPECT_EQ(BuiltinServerKeysPem(), ReadData("production-rsa-keys.pem"));
  auto keys = crypto::ParseRsaPublicKeysPem(BuiltinServerKeysPem());
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 1u);
  // The expected value has its top bit set, so the fingerprint is compared as an unsigned number.
  EXPECT_EQ(static_cast<uint64_t>((*keys)[0].fingerprint), 0xd09d1d85de64fd85ull);
}

TEST(DcOptions, ParsesTheTestList) {
  auto list = ParseDcList("1=127.0.0.1:40001,2=127.0.0.1:40002,4=[::1]:40004");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[1].id, 2);
  EXPECT_EQ((*list)[1].ipAddress, "127.0.0.1");
  EXPECT_EQ((*list)[1].port, 40002);
  EXPECT_EQ((*list)[2].ipAddress, "::1");
  EXPECT_TRUE((*list)[2].ipv6);
  // Each entry breaks one rule: empty list, no equals sign, no port, id not a number, port 0, port
  // above 65535, empty host, id 0.
  for (const char* bad : {"", "2", "2=127.0.0.1", "x=1.2.3.4:5", "2=1.2.3.4:0", "2=1.2.3.4:70000",
                          "2=:443", "0=1.2.3.4:443"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDcList(bad).has_value());
  }
}

TEST(DcOptions, ChoosesStaticFirstWithoutMediaOrCdn) {
  // Five built-in rows have id 2; the two media-only ones drop out and the static one moves to the
  // front.
  std::vector<mtproto::Endpoint> builtin2 = ChooseAddresses(BuiltinDcOptions(), 2);
  std::vector<std::string> texts;
  for (const auto& e : builtin2) texts.push_back(e.Text());
  EXPECT_EQ(texts, (std::vector<std::string>{"149.154.167.51:443", "149.154.167.50:443",
                                              "[2001:067c:04e8:f002:0000:0000:0000:000a]:443"}));
  // An unknown id gives an empty list, not the addresses of another data centre.
  EXPECT_TRUE(ChooseAddresses(BuiltinDcOptions(), 9).empty());

  // Both records share id 7, so only the cdn mark can keep the first one out.
  DcOptionRecord cdn;
  cdn.id = 7;
  cdn.ipAddress = "10.0.0.1";
  cdn.cdn = true;
  DcOptionRecord obfuscated;
  obfuscated.id = 7;
  obfuscated.ipAddress = "10.0.0.2";
  obfuscated.port = 80;
  obfuscated.tcpoOnly = true;
  obfuscated.secret = Bytes(16, 's');
  auto chosen = ChooseAddresses({cdn, obfuscated}, 7);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].Text(), "10.0.0.2:80");
  EXPECT_TRUE(chosen[0].obfuscated);
  EXPECT_EQ(chosen[0].secret, Bytes(16, 's'));
}

TEST(DcOptions, ConfigRecordFromAServerConfig) {
  // No flags value is set on the options: the encoder derives it from the fields present, and the
  // checks at the end rely on that.
  tl::Object option(tl::names::kDcOption);
  option.Set(tl::fields::kStatic, true).Set(tl::fields::kTcpoOnly, true).Set(tl::fields::kId, 4).Set(tl::fields::kIpAddress, "127.0.0.1")
      .Set(tl::fields::kPort, 40004).Set(tl::fields::kSecret, Bytes(16, 'z'));
  tl::Object plain(tl::names::kDcOption);
  plain.Set(tl::fields::kIpv6, true).Set(tl::fields::kId, 2).Set(tl::fields::kIpAddress, "::1").Set(tl::fields::kPort, 443);
  tl::Object config(tl::names::kConfig);
  config.Set(tl::fields::kBlockedMode, true).Set(tl::fields::kDate, 1700000000).Set(tl::fields::kExpires, 1700003600)
      .Set(tl::fields::kTestMode, false).Set(tl::fields::kThisDc, 4)
      .Set(tl::fields::kDcOptions, tl::Vector{tl::Value(option), tl::Value(plain)})
      .Set(tl::fields::kDcTxtDomainName, "apv3.example").Set(tl::fields::kTmpSessions, 3).Set(tl::fields::kWebfileDcId, 4)
      .Set(tl::fields::kMeUrlPrefix, "https://t.me/");
  // The round trip is what fills the flags words; the objects built above hold only the single
  // fields.
  auto encoded = tl::Encode(config);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().text;
  auto decoded = tl::DecodeObject(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;

  ConfigRecord c = ConfigFromTl(**decoded);
  EXPECT_TRUE(c.blockedMode);
  // Never set above, so this shows that an absent flag reads as false.
  EXPECT_FALSE(c.forceTryIpv6);
  EXPECT_EQ(c.date, 1700000000);
  EXPECT_EQ(c.expires, 1700003600);
  EXPECT_EQ(c.thisDc, 4);
  EXPECT_EQ(c.dcTxtDomainName, "apv3.example");
  EXPECT_EQ(c.tmpSessions, 3);
  EXPECT_EQ(c.webfileDcId, 4);
  ASSERT_TRUE(c.dcOptions.has_value());
  ASSERT_EQ(c.dcOptions->size(), 2u);
  const DcOptionRecord& o = (*c.dcOptions)[0];
  // Bit 2 is tcpo_only, bit 4 static and bit 10 the presence of a secret: 4 + 16 + 1024 = 1044.
  EXPECT_EQ(o.flags, (1u << 2) | (1u << 4) | (1u << 10));
  EXPECT_TRUE(o.isStatic && o.tcpoOnly && !o.ipv6 && !o.mediaOnly && !o.cdn);
  EXPECT_EQ(o.port, 40004);
  EXPECT_EQ(o.secret, Bytes(16, 'z'));
  // Only bit 0, ipv6, is set; without bit 10 the secret must stay unset.
  EXPECT_EQ((*c.dcOptions)[1].flags, 1u);
  EXPECT_FALSE((*c.dcOptions)[1].secret.has_value());
}

}  // namespace
}  // namespace qp::telegram
