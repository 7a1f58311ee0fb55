/*
 * Feeds hand-built Telegram answers to the dialog and history pages and compares the encoded JSON,
 * errors and offsets with exact texts. The helpers at the top build single peers, dialogs,
 * messages, users and chats; Page combines them into one answer that several tests read with
 * different settings. Dialogs, messages, users and chats are tied together by their IDs alone, so
 * changing an ID in one list changes what the others resolve to.
 */
#include "tools/dialogs.h"

#include <gtest/gtest.h>

#include "tools/dialog.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

tl::Value Peer(const char* kind, int64_t id) {
  const std::string k = kind;
  tl::Object p(k == "user"   ? tl::names::kPeerUser
               : k == "chat" ? tl::names::kPeerChat
                             : tl::names::kPeerChannel);
  p.Set(k == "user"   ? tl::fields::kUserId
        : k == "chat" ? tl::fields::kChatId
                      : tl::fields::kChannelId,
        id);
  return tl::Value(std::move(p));
}

tl::Value Dialog(tl::Value peer, int32_t unread, bool unreadMark = false) {
  tl::Object d(tl::names::kDialog);
  d.Set(tl::fields::kPeer, std::move(peer)).Set(tl::fields::kUnreadCount, unread);
  if (unreadMark) d.Set(tl::fields::kUnreadMark, true);
  return tl::Value(std::move(d));
}

// An absent `from` leaves the sender field unset, which is a different case from naming a sender
// who is missing from the answer's users.
tl::Value Message(int32_t id, tl::Value peer, tl::Value from, int32_t date, const std::string& text) {
  tl::Object m(tl::names::kMessage);
  m.Set(tl::fields::kId, id).Set(tl::fields::kPeerId, std::move(peer)).Set(tl::fields::kDate, date).Set(tl::fields::kMessage, text);
  if (!from.IsAbsent()) m.Set(tl::fields::kFromId, std::move(from));
  return tl::Value(std::move(m));
}

// A null name leaves its field out, while "" sets it to an empty string; the page uses both forms.
tl::Value User(int64_t id, const char* first, const char* last, const char* username, bool bot = false) {
  tl::Object u(tl::names::kUser);
  u.Set(tl::fields::kId, id);
  if (first) u.Set(tl::fields::kFirstName, first);
  if (last) u.Set(tl::fields::kLastName, last);
  if (username) u.Set(tl::fields::kUsername, username);
  if (bot) u.Set(tl::fields::kBot, true);
  return tl::Value(std::move(u));
}

tl::Value Titled(const char* name, int64_t id, const char* title, const char* username = nullptr) {
  tl::Object c(name);
  c.Set(tl::fields::kId, id).Set(tl::fields::kTitle, title);
  if (username) c.Set(tl::fields::kUsername, username);
  return tl::Value(std::move(c));
}

class DialogsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are printed in local time, so the zone is fixed before each test of the fixture; tzset
    // makes the C library take up the changed variable.
    setenv("TZ", "UTC0", 1);
    tzset();
  }

  // A page holding most of the dialog list's hard cases.
  static tl::ObjectPtr Page() {
    // The folder entry comes first and names a channel found nowhere else in the page; it must be
    // left out without disturbing the dialogs after it.
    tl::Object folder(tl::names::kDialogFolder);
    folder.Set(tl::fields::kPeer, Peer("channel", 1));
    auto answer = std::make_shared<tl::Object>("messages.dialogsSlice");
    answer->Set(tl::fields::kCount, int32_t{99});
    answer->Set(tl::fields::kDialogs, tl::Vector{
        tl::Value(std::move(folder)),
        Dialog(Peer("user", 10), 2),           // user with a username, bot flag off
        Dialog(Peer("user", 11), 0, true),     // bot, unread mark but count 0
        Dialog(Peer("chat", 20), 0),           // basic group, sender missing from the users
        Dialog(Peer("channel", 30), 1),        // supergroup, posted as a channel
        Dialog(Peer("user", 12), 0),           // no names at all: left out
        Dialog(Peer("user", 13), 0),           // no top message in the answer
    });
    answer->Set(tl::fields::kMessages, tl::Vector{
        Message(5, Peer("user", 10), Peer("user", 10), 1700000000, "hi & <bye>"),
        Message(4, Peer("user", 11), Peer("user", 11), 1699999000, ""),
        Message(3, Peer("chat", 20), Peer("user", 99), 1699998000, "lost sender"),
        Message(2, Peer("channel", 30), Peer("channel", 31), 1699997000, "as channel"),
        Message(1, Peer("user", 12), tl::Value(), 1699996000, "no from"),
    });
    answer->Set(tl::fields::kChats, tl::Vector{Titled("chat", 20, "Book club"),
                                    Titled("channel", 30, "Devs", "devs"),
                                    Titled("channel", 31, "News", "news")});
    answer->Set(tl::fields::kUsers, tl::Vector{User(10, "Ann", nullptr, "ann"),
                                    User(11, "Bot", "", "the_bot", true),
                                    User(12, "", "", "ghost"),
                                    User(13, nullptr, "Lee", nullptr),
                                    tl::Value(std::move(tl::Object(tl::names::kUserEmpty).Set(tl::fields::kId, int64_t{14})))});
    return answer;
  }
};

TEST_F(DialogsIndex, WholePage) {
  const DialogsPage index(Page(), false);
  // Four of the seven entries remain: the folder is skipped, chat 20 drops out because its sender
  // 99 is not among the users, and user 12 because its first and last names are empty. User 13 has
  // no username, so its name is built from the ID, and the absent first name leaves the space in "
  // Lee". The offset still comes from user 12, the last dialog with a message. The J delimiter is
  // needed because the text after user(13 holds the two characters that end a plain raw string.
  EXPECT_EQ(EncodeDialogsResponse(index.Info(), index.Offset()),
            R"({"dialogs":[)"
            R"({"name":"ann","type":"user","title":"Ann","last_message":{"who":"Ann","when":"2023-11-14 22:13:20","text":"hi \u0026 \u003cbye\u003e","is_unread":true}},)"
            R"({"name":"the_bot","type":"bot","title":"Bot","last_message":{"who":"Bot","when":"2023-11-14 21:56:40"}},)"
            R"({"name":"devs","type":"channel","title":"Devs","last_message":{"who":"News","when":"2023-11-14 21:23:20","text":"as channel","is_unread":true}},)"
            R"J({"name":"user(13)","type":"user","title":" Lee","empty":true}],)J"
            R"("offset":"user-12-1-1699996000"})");
}

TEST_F(DialogsIndex, OnlyUnreadStillTakesTheOffsetFromTheWholePage) {
  const DialogsPage index(Page(), true);
  auto info = index.Info();
  // The bot is left out, as its unread mark does not count while its unread count is 0. The offset
  // must match the unfiltered page; taken from devs, it would make the next request return dialogs
  // already looked at.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].name, "ann");
  EXPECT_EQ(info[1].name, "devs");
  EXPECT_EQ(index.Offset().Format(), "user-12-1-1699996000");
}

TEST_F(DialogsIndex, NamingErrors) {
  const DialogsPage index(Page(), false);
  tl::Object chat(tl::names::kDialog);
  chat.Set(tl::fields::kPeer, Peer("chat", 20));
  auto failed = index.DescribeDialog(chat);
  ASSERT_FALSE(failed);
  // The chat itself is known; the ID in the error is that of its message's sender, 99, not the
  // chat's own 20.
  EXPECT_EQ(failed.error().text, "failed to get dialog name: peerid(99): invalid message user");

  tl::Object noPeer(tl::names::kDialog);
  auto none = index.DescribeDialog(noPeer);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text.rfind("no peer: dialog{", 0), 0u) << none.error().text;

  // AsObject gives a pointer to the object handle and [0] dereferences it. ID 5 is not in the
  // page, so the lookup fails for either kind.
  EXPECT_EQ(index.TitleAndName(Peer("channel", 5).AsObject()[0]).error().text,
            "peerid(5): invalid message channel");
  EXPECT_EQ(index.TitleAndName(Peer("chat", 5).AsObject()[0]).error().text,
            "peerid(5): invalid message chat");
  auto self = std::make_shared<tl::Object>("inputPeerSelf");
  EXPECT_EQ(index.TitleAndName(self).error().text, "chose author(inputPeerSelf): invalid dialog peer");
}

TEST_F(DialogsIndex, NotModifiedAndEmptyAnswers) {
  auto notModified = std::make_shared<tl::Object>("messages.dialogsNotModified");
  notModified->Set(tl::fields::kCount, int32_t{3});
  const DialogsPage index(notModified, false);
  EXPECT_EQ(EncodeDialogsResponse(index.Info(), index.Offset()), R"({"dialogs":[],"offset":"end"})");
}

TEST_F(DialogsIndex, OffsetSkipsDialogsWithoutTopMessage) {
  auto answer = std::make_shared<tl::Object>("messages.dialogs");
  // Chat 20 is last but has no message to take an ID and date from, so the offset goes back to
  // channel 30 and its message 8.
  answer->Set(tl::fields::kDialogs, tl::Vector{Dialog(Peer("channel", 30), 0), Dialog(Peer("chat", 20), 0)});
  answer->Set(tl::fields::kMessages, tl::Vector{Message(8, Peer("channel", 30), tl::Value(), 1700000000, "x")});
  const DialogsPage index(answer, false);
  EXPECT_EQ(index.Offset().Format(), "chan-30-8-1700000000");
}

TEST(HistoryIndex, WholePageAndOffset) {
  // This test does not use the DialogsIndex fixture, so it sets the zone itself.
  setenv("TZ", "UTC0", 1);
  tzset();
  auto answer = std::make_shared<tl::Object>("messages.messagesSlice");
  tl::Object service(tl::names::kMessageService);
  service.Set(tl::fields::kId, int32_t{1}).Set(tl::fields::kPeerId, Peer("user", 10)).Set(tl::fields::kDate, int32_t{5});
  tl::Object empty(tl::names::kMessageEmpty);
  empty.Set(tl::fields::kId, int32_t{2});
  answer->Set(tl::fields::kMessages, tl::Vector{
      Message(9, Peer("user", 10), Peer("user", 10), 0, std::string(3000, 'w') + " & more"),
      Message(8, Peer("user", 10), Peer("user", 11), 60, ""),
      Message(7, Peer("user", 10), Peer("channel", 30), 120, "from a channel"),
      Message(6, Peer("user", 10), Peer("user", 12), 180, "user without username"),
      tl::Value(std::move(service)), tl::Value(std::move(empty))});
  answer->Set(tl::fields::kUsers, tl::Vector{User(10, "Ann", nullptr, "ann"), User(12, "Bob", nullptr, nullptr)});
  auto index = HistoryPage::FromAnswer(answer);
  ASSERT_TRUE(index);
  // Message 8 names user 11, who is absent from the users, and message 7 a channel, so neither
  // shows a sender; user 12 has a name but no username, so "who" is missing. The text of over 3000
  // characters must come out whole. Service message 1 and empty message 2 are skipped, which makes
  // the offset 6, the last ordinary message.
  EXPECT_EQ(EncodeHistoryResponse(index->Info(), index->Offset()),
            R"({"messages":[{"id":9,"who":"ann","from":"Ann","when":"1970-01-01 00:00:00","text":")" +
                std::string(3000, 'w') + R"( \u0026 more"},{"id":8,"when":"1970-01-01 00:01:00"},)"
                R"({"id":7,"when":"1970-01-01 00:02:00","text":"from a channel"},)"
                R"({"id":6,"from":"Bob","when":"1970-01-01 00:03:00","text":"user without username"}],"offset":6})");

  auto onlyService = std::make_shared<tl::Object>("messages.messages");
  onlyService->Set(tl::fields::kMessages, tl::Vector{tl::Value(tl::Object(tl::names::kMessageEmpty))});
  auto none = HistoryPage::FromAnswer(onlyService);
  ASSERT_TRUE(none);
  // With no ordinary message the offset key is left out instead of being written as 0.
  EXPECT_EQ(EncodeHistoryResponse(none->Info(), none->Offset()), R"({"messages":[]})");

  auto notModified = std::make_shared<tl::Object>("messages.messagesNotModified");
  EXPECT_EQ(HistoryPage::FromAnswer(notModified).error().text, "unexpected type: messages.messagesNotModified");
}

}  // namespace
}  // namespace qp::tools
