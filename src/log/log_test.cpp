/*
 * Tests the logger in three layers: the two formatting functions on hand-built records, the
 * console's quoting rules, and whole events written through a real descriptor. The formatting
 * tests compare complete lines, so they need a fixed time zone. The output tests point the
 * process-wide logger at a temporary file or a pipe and switch it back to standard error
 * afterwards, because that setting outlives a test.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "log/quote.h"

namespace qp::log {
namespace {

using Kind = Field::Kind;

// These helpers fill Field's members in declaration order (kind, key, text, number, fileText), so
// reordering the struct breaks them. fileText stays unset, which means both forms start from the
// same raw JSON bytes here.
Field Text(std::string key, std::string value) { return {Kind::kText, key, value, 0, {}}; }
Field Num(std::string key, int64_t value) { return {Kind::kInt, key, {}, value, {}}; }
Field Raw(std::string key, std::string json) { return {Kind::kRawJson, key, json, 0, {}}; }
Field ErrField(std::string text) { return {Kind::kError, "error", text, 0, {}}; }

// 2023-11-14 21:05:00 UTC.
constexpr int64_t kEvening = 1700000000 - 1700000000 % 86400 + 21 * 3600 + 5 * 60;

struct FormatCase {
  Record record;
  std::string want;
};

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    // FormatConsole shows local time, so the zone is fixed to UTC; tzset makes the C library take
    // up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(LogFormat, JsonForm) {
  FormatCase cases[] = {
      {{Level::kInfo,
        {Text("phone", "+100"), Text("session", "/h/s.json"), Num("app-id", 12345)},
        "Authenticate with Telegram",
        1700000000},
       R"({"level":"info","phone":"+100","session":"/h/s.json","app-id":12345,"time":1700000000,)"
       R"("message":"Authenticate with Telegram"})"
       "\n"},
      // No message member for an empty message; raw JSON byte for byte, line breaks included.
      {{Level::kDebug, {Raw("answer", "{\n\t\"b\": 1\n}"), Num("n", -7)}, "", 5},
       "{\"level\":\"debug\",\"answer\":{\n\t\"b\": 1\n},\"n\":-7,\"time\":5}\n"},
      // Escaping: controls, DEL, quotes; <>& and non-ASCII kept; bad UTF-8 replaced.
      {{Level::kError, {ErrField("a\"b\\c\n\x01\x7f<>&é\xff")}, "m\t", 1},
       R"({"level":"error","error":"a\"b\\c\n\u0001\u007f<>&é\ufffd","time":1,"message":"m\t"})"
       "\n"},
      {{Level::kFatal, {}, "x", 0}, R"({"level":"fatal","time":0,"message":"x"})" "\n"},
      {{Level::kWarn, {ErrField("refused")}, "w", 0},
       R"({"level":"warn","error":"refused","time":0,"message":"w"})" "\n"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatJson(c.record), c.want);
}

TEST_F(LogFormat, ConsoleFormWithoutColour) {
  // kEvening is 21:05. Nine hours less is 12:05PM; 21 hours less plus 30 minutes is 00:35, shown
  // as 12:35AM. These are the two hours whose remainder by 12 is 0.
  FormatCase cases[] = {
      // Fields in key byte order after the message.
      {{Level::kInfo,
        {Text("phone", "+100"), Text("session", "/h/s.json"), Num("app-id", 12345)},
        "Authenticate with Telegram",
        kEvening},
       "9:05PM INF Authenticate with Telegram app-id=12345 phone=+100 session=/h/s.json\n"},
      // Time and level alone.
      {{Level::kDebug, {}, "", kEvening - 9 * 3600}, "12:05PM DBG\n"},
      {{Level::kInfo, {}, "", kEvening - 21 * 3600 + 30 * 60}, "12:35AM INF\n"},
      // The error first; a text with a blank is quoted; an empty text shows as nothing.
      {{Level::kError, {Text("b", ""), Text("a", "x y"), ErrField("boom: it failed")}, "Check", kEvening},
       "9:05PM ERR Check error=\"boom: it failed\" a=\"x y\" b=\n"},
      {{Level::kWarn, {Text("retry-in", "1.2s"), ErrField("dial: refused")},
        "Failed to connect to Telegram", kEvening},
       "9:05PM WRN Failed to connect to Telegram error=\"dial: refused\" retry-in=1.2s\n"},
      // Raw JSON: compact with sorted keys, <>& as they are; strings as text; numbers as written.
      {{Level::kInfo,
        {Raw("config",
             "{\n\t\"telegram\": {\n\t\t\"command\": \"quillpost\",\n\t\t\"env\": {\n\t\t\t"
             "\"TG_APP_ID\": \"12345\",\n\t\t\t\"TG_API_HASH\": \"a\\u003cb\"\n\t\t}\n\t}\n}"),
         Raw("s", "\"two words\""), Raw("n", " 1.50 "), Raw("l", "[true, null, {\"b\":1,\"a\":2}]")},
        "Successfully authenticated with Telegram",
        kEvening},
       "9:05PM INF Successfully authenticated with Telegram "
       R"(config={"telegram":{"command":"quillpost","env":{"TG_API_HASH":"a<b","TG_APP_ID":"12345"}}} )"
       R"(l=[true,null,{"a":2,"b":1}] n=1.50 s="two words")"
       "\n"},
      // Bytes that are not JSON are still shown, as text.
      {{Level::kFatal, {Raw("bad", "{nope"), Raw("empty", "")}, "", kEvening}, "9:05PM FTL bad={nope empty=\n"},
      // A key given twice shows its last value once.
      {{Level::kInfo, {Text("k", "1"), Text("k", "2")}, "", kEvening}, "9:05PM INF k=2\n"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatConsole(c.record, false), c.want);
}

TEST_F(LogFormat, ConsoleColours) {
  // The blank after the time lies outside the colour. Further down, the error value ends in two
  // resets because bold is nested inside red.
  const std::string grey = "\x1b[90m9:05PM\x1b[0m ";
  FormatCase cases[] = {
      {{Level::kInfo, {Num("n", 1)}, "hi", kEvening},
       grey + "\x1b[32mINF\x1b[0m \x1b[1mhi\x1b[0m \x1b[36mn=\x1b[0m1\n"},
      {{Level::kDebug, {}, "plain", kEvening}, grey + "DBG plain\n"},
      {{Level::kError, {ErrField("e")}, "m", kEvening},
       grey + "\x1b[31mERR\x1b[0m \x1b[1mm\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\x1b[1me\x1b[0m\x1b[0m\n"},
      {{Level::kFatal, {}, "", kEvening}, grey + "\x1b[31mFTL\x1b[0m\n"},
      {{Level::kWarn, {}, "w", kEvening}, grey + "\x1b[33mWRN\x1b[0m \x1b[1mw\x1b[0m\n"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatConsole(c.record, true), c.want);
}

TEST(LogQuote, ConsoleQuoting) {
  // The two functions are checked apart: Quoted adds quotes even where NeedsQuotes is false.
  // Printable non-ASCII text needs quotes because its bytes lie above 0x7E, yet is kept unescaped
  // inside them. The string with a NUL byte passes its length, 3, since a plain literal would end
  // at the first byte.
  struct Case {
    std::string in;
    bool needs;
    std::string quoted;
  } cases[] = {
      {"plain-text_1.2/x:y", false, R"("plain-text_1.2/x:y")"},
      {"", false, R"("")"},
      {"a b", true, R"("a b")"},
      {"q\"b\\", true, R"("q\"b\\")"},
      {"\a\b\f\n\r\t\v", true, R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), true, R"("\x00\x1f\x7f")"},
      {"héllo 😀", true, "\"héllo 😀\""},
      {"\xff\xc3", true, R"("\xff\xc3")"},
      {"\u00a0\u200b\u0085", true, R"("\u00a0\u200b\u0085")"},
      {"\U000f0000", true, R"("\U000f0000")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsQuotes(c.in), c.needs) << c.in;
    EXPECT_EQ(Quoted(c.in), c.quoted) << c.in;
  }
}

// Reads back what the logger wrote into a temporary file.
class LogOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmpfile();
    ASSERT_NE(file_, nullptr);
    // The logger gets its own duplicate because a fatal event closes the descriptor it writes to.
    // Both descriptors refer to one open file and share its offset, hence the rewind before
    // reading in Written.
    UseJson(dup(fileno(file_)));
  }
  void TearDown() override {
    UseConsole(STDERR_FILENO, false);
    fclose(file_);
  }
  std::string Written() {
    std::string out;
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }
  FILE* file_ = nullptr;
};

TEST_F(LogOutput, EventsKeepFieldOrderAndLevels) {
  Info().Str("phone", "+1").Int("app-id", 7).RawJson("config", "{}").Msgf("to %s %d", "x", 3);
  Err(Status(qp::Error("bad"))).Msg("failed");
  // A successful status yields an info event without an error field, and the chain goes on as for
  // any other event.
  Err(Status::Ok()).Str("k", "v").Send();
  Debug().Msg("");
  Event unfinished = Info();  // dropped unfinished: nothing written
  std::string got = Written();
  // The comparison stops at the time, which comes from the clock and differs between runs; the
  // message after it is looked for separately.
  std::string want_prefix = R"({"level":"info","phone":"+1","app-id":7,"config":{},"time":)";
  ASSERT_EQ(got.compare(0, want_prefix.size(), want_prefix), 0) << got;
  EXPECT_NE(got.find(R"(,"message":"to x 3"})" "\n"), std::string::npos);
  EXPECT_NE(got.find(R"({"level":"error","error":"bad","time":)"), std::string::npos);
  EXPECT_NE(got.find(R"({"level":"info","k":"v","time":)"), std::string::npos);
  EXPECT_NE(got.find(R"({"level":"debug","time":)"), std::string::npos);
  // Four events were finished and none holds a raw line break, so a fifth line would mean that the
  // dropped event had been written.
  size_t lines = 0;
  for (char c : got) lines += c == '\n';
  EXPECT_EQ(lines, 4u);
}

TEST_F(LogOutput, FatalWritesThenExitsWithStatusOne) {
  // The statement ends its process, so gtest runs it in a child. With the default fork style the
  // child's descriptor refers to the same open file, which lets the parent read the event back.
  // The empty pattern accepts whatever standard error holds.
  EXPECT_EXIT(Fatal().Err(qp::Error("why")).Msg("Failed"), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Written().find(R"({"level":"fatal","error":"why","time":)"), std::string::npos);
}

TEST(LogWriteFailure, ReportedOnStandardError) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);  // writing to a pipe without reader fails with EPIPE
  // With the default action the signal would end the test process before the write could return
  // EPIPE.
  signal(SIGPIPE, SIG_IGN);
  UseJson(fds[1]);
  ::testing::internal::CaptureStderr();
  Info().Msg("lost");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The logger leaves the pipe before its write end is closed; UseConsole only replaces the
  // descriptor and does not close the old one.
  UseConsole(STDERR_FILENO, false);
  close(fds[1]);
  EXPECT_EQ(err, "log: could not write event: Broken pipe\n");
}

}  // namespace
}  // namespace qp::log
