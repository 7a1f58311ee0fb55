/*
 * Checks the exact strings that message text, times and summary fields turn into. ShortenText gets
 * word lists on both sides of its limit of twenty, LocalTime runs under a fixed time zone, and
 * WriteMessageInfo writes one nearly empty and one filled record.
 */
#include "tools/message.h"

#include <gtest/gtest.h>

#include "tools/answer.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

std::string Words(int n, const std::string& sep = " ") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? sep : "") + std::to_string(i);
  return s;
}

TEST(ShortenText, CutsAfterTwentyWordsAtAnyUnicodeWhiteSpace) {
  // Exactly twenty words, with seven different separators between the first eight. At this length
  // they come back untouched; one more word makes the cut rejoin the words with plain blanks.
  const std::string twenty = "one\ntwo\u00a0three\tfour\u2003five\u3000six\u0085seven\u2028eight "
                             "9 10 11 12 13 14 15 16 17 18 19 20";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", "   "},
      {twenty, twenty},
      {"  " + twenty + " \n", "  " + twenty + " \n"},
      {twenty + "\u00a0twenty-one",
       "one two three four five six seven eight 9 10 11 12 13 14 15 16 17 18 19 20..."},
      {Words(25, " \n\t "), Words(20) + "..."},
      // Invalid UTF-8 is part of a word, never a separator.
      {Words(20) + " \xff\xfe", Words(20) + "..."},
      {"a\xc2" + Words(19), "a\xc2" + Words(19)},
      // U+200B (zero width space) is not white space.
      {Words(20, "\u200b") + " x", Words(20, "\u200b") + " x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenText(c.in), c.out) << c.in;
}

TEST(LocalTime, UsesTheProcessTimeZone) {
  // POSIX counts the offset west of UTC, so -5:30 means 5:30 ahead: 1700000000 is 22:13:20 UTC on
  // 14 November, hence 03:43:20 the next day.
  ASSERT_EQ(setenv("TZ", "IST-5:30", 1), 0);
  tzset();
  EXPECT_EQ(LocalTime(1700000000), "2023-11-15 03:43:20");
  EXPECT_EQ(LocalTime(0), "1970-01-01 05:30:00");
}

TEST(MessageInfo, OmitsEmptyFieldsAndEscapes) {
  json::Writer w;
  MessageInfo bare;
  bare.when = "2023-11-15 03:43:20";
  WriteMessageInfo(w, bare);
  EXPECT_EQ(w.str(), R"({"when":"2023-11-15 03:43:20"})");
  json::Writer all;
  WriteMessageInfo(all, MessageInfo{.id = 7, .who = "tom", .from = "Tom & <Jerry>", .when = "w", .text = "a\u2028b\xff",
                                    .replyTo = 5, .media = "sticker \xF0\x9F\x98\x80", .isUnread = true});
  EXPECT_EQ(all.str(),
            R"({"id":7,"who":"tom","from":"Tom \u0026 \u003cJerry\u003e","when":"w","text":"a\u2028b\ufffd","reply_to":5,)"
            "\"media\":\"sticker \xF0\x9F\x98\x80\",\"is_unread\":true}");
}

}  // namespace
}  // namespace qp::tools
