/*
 * Checks both forms of the dialog offset. Tables of texts drive the plain form: one pairs bad
 * input with its exact error, the other pairs good input with the peer type it yields and the text
 * it prints again. The sealed form is tried with two independent seals, so that a token meets both
 * the keys that made it and other ones.
 */
#include "tools/dialogs_offset.h"

#include <gtest/gtest.h>

#include "json/writer.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

// The cases follow the order of checks in Parse: the number of pieces first, then the peer word,
// then peer ID, message ID and date. "User-1-2-3" therefore passes the count and fails on the
// word, which is case-sensitive.
TEST(DialogsOffset, ParseErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"end", "invalid format"},
      {"user-1-2", "invalid format"},
      {"user-1-2-3-4", "invalid format"},
      {"user--5-2-3", "invalid format"},
      {"", "invalid format"},
      {"User-1-2-3", "unknown peer type"},
      {"users-1-2-3", "unknown peer type"},
      {"usr-1-2-3", "unknown peer type"},
      {"\"user-1-2-3\"", "unknown peer type"},
      {"user-x-2-3", "invalid peer: parsing \"x\": invalid syntax"},
      {"chan--2-3-", "invalid format"},
      {"chan-1 -2-3", "invalid peer: parsing \"1 \": invalid syntax"},
      {"chat-+-2-3", "invalid peer: parsing \"+\": invalid syntax"},
      {"user-1-y-3", "invalid message ID: parsing \"y\": invalid syntax"},
      {"user-1--3", "invalid message ID: parsing \"\": invalid syntax"},
      {"user-1-2-z", "invalid date: parsing \"z\": invalid syntax"},
      {"user-1-2-", "invalid date: parsing \"\": invalid syntax"},
      {"user-9223372036854775808-2-3",
       "invalid peer: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    Result<DialogsOffset> s = DialogsOffset::Parse(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text, c.error) << c.text;
  }
}

// Input and output differ where signs and leading zeros are normalised: "user-+7-002-+3" prints as
// "user-7-2-3". A peer ID of 0 still parses to a channel peer but prints "end".
TEST(DialogsOffset, ParsesAndPrints) {
  const struct {
    const char* text;
    const char* peer;
    const char* printed;
  } cases[] = {
      {"user-5-2-3", "inputPeerUser", "user-5-2-3"},
      {"chat-7-0-0", "inputPeerChat", "chat-7-0-0"},
      {"chan-9223372036854775807-2147483647-1700000000", "inputPeerChannel",
       "chan-9223372036854775807-2147483647-1700000000"},
      {"user-+7-002-+3", "inputPeerUser", "user-7-2-3"},
      {"chan-0-5-6", "inputPeerChannel", "end"},
  };
  for (const auto& c : cases) {
    Result<DialogsOffset> parsed = DialogsOffset::Parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    const DialogsOffset& offset = *parsed;
    ASSERT_TRUE(offset.peer);
    EXPECT_EQ(offset.peer->Name(), c.peer);
    EXPECT_EQ(offset.peer->Long(tl::fields::kAccessHash), 0);  // inputPeerChat has none
    EXPECT_EQ(offset.Format(), c.printed);
    // "end" is left out of the round trip because Parse refuses it: it has one piece, not four.
    if (std::string(c.printed) != "end") {
      Result<DialogsOffset> again = DialogsOffset::Parse(offset.Format());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->Format(), offset.Format());
      EXPECT_EQ(again->messageId, offset.messageId);
      EXPECT_EQ(again->date, offset.date);
    }
  }
}

TEST(DialogsOffset, ZeroTokenAndOtherPeersPrintEnd) {
  DialogsOffset zero;
  EXPECT_EQ(zero.Format(), "end");
  // Members are filled in declaration order: message ID 4, date 5, then a peer of a kind the text
  // form has no word for. The non-zero numbers show that the peer alone decides on "end".
  DialogsOffset self{4, 5, std::make_shared<tl::Object>("inputPeerSelf")};
  EXPECT_EQ(self.Format(), "end");
  json::Writer w;
  w.String(zero.Format());
  EXPECT_EQ(w.str(), "\"end\"");
}

// A sealed offset opens to the same offset under its own seal only; it has one length
// whatever it holds and shows none of its numbers; anything changed, plain or foreign fails.
TEST(OffsetSeal, OpensOnlyItsOwnTokens) {
  const OffsetSeal seal;
  const OffsetSeal other;
  Result<DialogsOffset> parsedSmall = DialogsOffset::Parse("user-5-2-3");
  ASSERT_TRUE(parsedSmall);
  const DialogsOffset small = *parsedSmall;
  Result<DialogsOffset> parsedLarge = DialogsOffset::Parse("chan-1234567890123-2147483647-1715929202");
  ASSERT_TRUE(parsedLarge);
  const DialogsOffset large = *parsedLarge;
  const std::string a = seal.Seal(small), b = seal.Seal(large);
  EXPECT_EQ(a.size(), b.size());
  EXPECT_NE(seal.Seal(small), a);  // a fresh IV each time
  for (const char* number : {"1234567890123", "2147483647", "1715929202"}) EXPECT_EQ(b.find(number), std::string::npos);
  for (const std::string& token : {a, b}) {
    auto opened = seal.Open(token);
    ASSERT_TRUE(opened) << opened.error().text;
    Result<DialogsOffset> want = DialogsOffset::Parse(token == a ? "user-5-2-3" : "chan-1234567890123-2147483647-1715929202");
    ASSERT_TRUE(want);
    EXPECT_EQ(opened->Format(), want->Format());
  }
  EXPECT_EQ(seal.Seal(DialogsOffset{}), "end");

  std::string changed = b;
  // Replaces one hex digit with a different one, so the token keeps its length and still decodes
  // as hex; the refusal has to come from the seal.
  changed[40] = changed[40] == '0' ? '1' : '0';
  const std::string refused = "not an offset this server gave (pass the offset of the last answer, or none)";
  // After the changed token come one from the other seal, a plain one, one a byte short, one of
  // full length that does not start with hex, and an empty one. They share one error text, so it
  // does not tell which check failed.
  for (const std::string& token : {changed, other.Seal(large), std::string("chan-1234567890123-2147483647-1715929202"),
                                   b.substr(2), std::string("zz") + b.substr(2), std::string()}) {
    SCOPED_TRACE(token);
    auto opened = seal.Open(token);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text, refused);
    EXPECT_EQ(opened.error().kind, ErrorKind::kUsage);
  }
}

}  // namespace
}  // namespace qp::tools
