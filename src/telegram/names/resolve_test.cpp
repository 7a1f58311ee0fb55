/*
 * Feeds written-out names to ResolvePeer, UsernameFromLink and ParseDialogName and compares dumps
 * and error texts exactly. FakeTelegram takes the place of the network: a test sets its answer,
 * passes its invoker to ResolvePeer, then checks the outcome and, where requests matter, the
 * recorded list. The parameterized suites keep inputs and expected texts in small case structs, so
 * a new case is one more table entry. Builders for users, peers and answers keep those tables
 * short, and the last test checks the parsing step without any request.
 */
#include "telegram/names/resolve.h"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telegram/names/dialog_name.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

// ---- helpers --------------------------------------------------------------------------------

// Telegram as one canned answer: every request is recorded (as its dump) and gets `answer`.
struct FakeTelegram {
  // Starts as an error, so a test that forgets to set an answer fails with a recognizable text
  // instead of seeing an empty success.
  Result<tl::Value> answer = Error("no answer scripted");
  // Dumps in sending order. Comparing the whole list with one expected entry checks the request's
  // fields and also that nothing else was sent.
  std::vector<std::string> sent;

  // The returned callable holds this object's address, so the fake must outlive it and stay in
  // place. The answer is read at call time, so a test may assign a new one between calls.
  Invoker invoker() {
    return [this](const tl::Object& request) -> Result<tl::Value> {
      // A request that cannot be encoded fails the test here, even when its dump looks right.
      // EXPECT is needed because ASSERT returns void and would not compile in a lambda that
      // returns a Result.
      EXPECT_TRUE(tl::Encode(request).has_value()) << request.Dump();
      sent.push_back(request.Dump());
      return answer;
    };
  }
};

// Flattens a result into one string, so a single comparison covers success and failure. The
// "error: " prefix keeps an error text from passing for a dump, and a success holding a null
// pointer becomes "<nil>" instead of being dereferenced.
std::string Outcome(const Result<tl::ObjectPtr>& got) {
  if (!got) return "error: " + got.error().text;
  return *got ? (*got)->Dump() : "<nil>";
}

// An omitted argument leaves its field unset, which is not the same as zero or an empty text. The
// cases for a missing access hash and for a contact without a phone depend on that.
tl::Object User(int64_t id, std::optional<int64_t> accessHash = std::nullopt,
                std::optional<std::string> phone = std::nullopt) {
  tl::Object u(tl::names::kUser);
  u.Set(tl::fields::kId, id);
  if (accessHash) u.Set(tl::fields::kAccessHash, *accessHash);
  if (phone) u.Set(tl::fields::kPhone, *phone);
  return u;
}

// Chats come before users. Both are vectors, so swapped arguments still compile and would show up
// as a "not found" outcome.
tl::Object Resolved(tl::Object peer, tl::Vector chats, tl::Vector users) {
  return tl::Object(tl::names::kContactsResolvedPeer)
      .Set(tl::fields::kPeer, std::move(peer))
      .Set(tl::fields::kChats, std::move(chats))
      .Set(tl::fields::kUsers, std::move(users));
}

// Each of these three peer kinds keeps its id under a field of its own, so the code under test has
// to choose the field by the peer's type.
tl::Object PeerUser(int64_t id) { return tl::Object(tl::names::kPeerUser).Set(tl::fields::kUserId, id); }
tl::Object PeerChat(int64_t id) { return tl::Object(tl::names::kPeerChat).Set(tl::fields::kChatId, id); }
tl::Object PeerChannel(int64_t id) { return tl::Object(tl::names::kPeerChannel).Set(tl::fields::kChannelId, id); }

// A Telegram error as the request layer hands it over.
Error Rpc(int32_t code, const std::string& message, const std::string& type,
          std::optional<int64_t> argument, const std::string& text) {
  // The text and the structured part are given separately, so a test can check that a prefix added
  // to the text leaves the structured part in place.
  return Error("rpcDoRequest: " + text, RpcErrorInfo{code, message, type, argument});
}

// The dump expected when the answer's peer is user 42 and its record is User(42, 4242).
const char kDurovPeer[] = "inputPeerUser{user_id:42 access_hash:4242}";

// ---- names and links that reach contacts.resolveUsername ------------------------------------

struct UsernameCase {
  const char* name;
  const char* username;  // sent in contacts.resolveUsername
};

class ResolveUsernameTest : public ::testing::TestWithParam<UsernameCase> {};

// User 41 stands ahead of user 42 in the answer, so taking the first user instead of the one the
// peer names would give access hash 1 and fail. The answer is the same for every spelling, which
// leaves the recorded request as the proof that the name was reduced to its username.
TEST_P(ResolveUsernameTest, SendsTheUsernameAlone) {
  const UsernameCase& c = GetParam();
  FakeTelegram telegram;
  telegram.answer = tl::Value(Resolved(PeerUser(42), {}, {User(41, 1), User(42, 4242)}));
  Result<tl::ObjectPtr> got = ResolvePeer(telegram.invoker(), c.name);
  EXPECT_EQ(Outcome(got), kDurovPeer);
  std::string request = "contacts.resolveUsername{username:\"" + std::string(c.username) + "\"}";
  EXPECT_EQ(telegram.sent, std::vector<std::string>{request});
}

// The 32-character name is the longest accepted; UsernameChecks has one of 33 that is refused.
// "%64" decodes to "d" (6 * 16 + 4 = 100), port 443 does not stop the host from matching, and the
// first of two domain parameters wins. The literal after \xC2\xA0 is split because the hex escape
// would otherwise take the "d" of "durov" as another digit.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveUsernameTest,
    ::testing::Values(
        UsernameCase{"durov", "durov"}, UsernameCase{" \tdurov \n", "durov"},
        UsernameCase{"\xC2\xA0" "durov\xE3\x80\x80", "durov"},  // U+00A0 and U+3000
        UsernameCase{"@durov", "durov"}, UsernameCase{"  @durov ", "durov"},
        UsernameCase{"Du_r0v", "Du_r0v"},
        UsernameCase{"abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz012345"},
        UsernameCase{"t.me/durov", "durov"}, UsernameCase{"t.me/durov/", "durov"},
        UsernameCase{"www.t.me/durov", "durov"}, UsernameCase{"telegram.me/durov", "durov"},
        UsernameCase{"telegram.dog/durov?start=1", "durov"},
        UsernameCase{"https://t.me/durov", "durov"}, UsernameCase{"https://t.me/durov/", "durov"},
        UsernameCase{"https://www.telegram.dog/durov/123#x", "durov"},
        UsernameCase{"https://t.me:443/durov", "durov"},
        UsernameCase{"https://t.me/%64urov", "durov"},
        UsernameCase{"tg:resolve?domain=durov", "durov"},
        UsernameCase{"tg://resolve?domain=durov", "durov"},
        UsernameCase{"tg://resolve?start=1&domain=durov&domain=other", "durov"},
        UsernameCase{" tg:resolve?domain=durov ", "durov"}));

// ---- names refused before any request -------------------------------------------------------

struct RefusedCase {
  const char* name;
  // Without the "error: " that Outcome puts in front; the test adds it.
  const char* error;
};

class RefusedNameTest : public ::testing::TestWithParam<RefusedCase> {};

// The answer is left at its default error, so a request that slipped through would change the
// outcome as well as fill the list.
TEST_P(RefusedNameTest, FailsWithoutARequest) {
  const RefusedCase& c = GetParam();
  FakeTelegram telegram;
  Result<tl::ObjectPtr> got = ResolvePeer(telegram.invoker(), c.name);
  EXPECT_EQ(Outcome(got), std::string("error: ") + c.error);
  EXPECT_TRUE(telegram.sent.empty());
}

// Positions count from 0: in "du__rov" the second underscore, at 3, is the one refused, while the
// single one in "Du_r0v" passes elsewhere. The 20-digit channel id does not fit 64 bits, so the
// text is checked as a username and fails at its "(", at 7. The byte \xFF is not valid UTF-8 and
// is reported as U+FFFD, encoded EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    UsernameChecks, RefusedNameTest,
    ::testing::Values(
        RefusedCase{"", "validate domain: is empty"}, RefusedCase{"  @ ", "validate domain: is empty"},
        RefusedCase{"abcdefghijklmnopqrstuvwxyz0123456", "validate domain: is too big"},
        RefusedCase{"@@durov", "validate domain: must start with lower letter"},
        RefusedCase{"_durov", "validate domain: must start with lower letter"},
        RefusedCase{"durov_", "validate domain: must not end with '_'"},
        RefusedCase{"du__rov", "validate domain: unexpected _ at 3"},
        // Only a kind and decimal id greater than 0 name a dialog; anything else is a username.
        RefusedCase{"chat(12x)", "validate domain: unexpected ( at 4"},
        RefusedCase{"user(0)", "validate domain: unexpected ( at 4"},
        RefusedCase{"channel(99999999999999999999)", "validate domain: unexpected ( at 7"},
        RefusedCase{"User(5)", "validate domain: unexpected ( at 4"},
        RefusedCase{"du rov", "validate domain: unexpected   at 2"},
        RefusedCase{"dur\xC3\xB6v", "validate domain: unexpected \xC3\xB6 at 3"},
        RefusedCase{"du\xFFrov", "validate domain: unexpected \xEF\xBF\xBD at 2"},
        RefusedCase{"http://t.me/durov", "validate domain: unexpected : at 4"},
        RefusedCase{"t.mex/durov", "validate domain: unexpected . at 1"}));

INSTANTIATE_TEST_SUITE_P(
    Links, RefusedNameTest,
    ::testing::Values(
        RefusedCase{"https://example.com/durov", "invalid domain \"https://example.com/durov\""},
        RefusedCase{"https://t.me.example.com/durov",
                    "invalid domain \"https://t.me.example.com/durov\""},
        RefusedCase{"t.me", "unsupported deeplink \"https://t.me\""},
        RefusedCase{"https://t.me/", "unsupported deeplink \"https://t.me/\""},
        RefusedCase{"https://t.me//durov", "unsupported deeplink \"https://t.me//durov\""},
        RefusedCase{"tg://user?id=1", "unsupported deeplink \"tg://user?id=1\""},
        RefusedCase{"tg:resolve", "should have \"domain\" query parameter"},
        RefusedCase{"tg:resolve?domain=", "should have \"domain\" query parameter"},
        RefusedCase{"t.me/joinchat", "should have \"invite\" query parameter"},
        RefusedCase{"t.me/+", "should have \"invite\" query parameter"},
        RefusedCase{"tg://message", "should have \"slug\" query parameter"},
        RefusedCase{"t.me/m", "should have \"slug\" query parameter"},
        RefusedCase{"https://t.me/joinchat/AbCd", "unexpected deeplink type \"join\""},
        RefusedCase{"t.me/+AbCd", "unexpected deeplink type \"join\""},
        RefusedCase{"t.me/%20AbCd", "unexpected deeplink type \"join\""},
        RefusedCase{"tg:join?invite=AbCd", "unexpected deeplink type \"join\""},
        RefusedCase{"t.me/m/AbCd", "unexpected deeplink type \"message\""},
        RefusedCase{"tg://message?slug=AbCd", "unexpected deeplink type \"message\""},
        RefusedCase{"https://t.me/du__rov", "unexpected _ at 3"},
        RefusedCase{"tg:resolve?domain=du__rov", "validate domain: unexpected _ at 3"},
        RefusedCase{"tg:resolve?domain=%40durov", "validate domain: must start with lower letter"},
        RefusedCase{"https://t.me/durov%zz",
                    "invalid URL \"https://t.me/durov%zz\": invalid URL escape \"%zz\""},
        RefusedCase{"https://t.me:x/durov",
                    "invalid URL \"https://t.me:x/durov\": invalid port \":x\" after host"},
        RefusedCase{"https://t me/durov",
                    "invalid URL \"https://t me/durov\": invalid character \" \" in host name"},
        RefusedCase{"tg:resolve?domain=du\x01rov",
                    "invalid URL \"tg://resolve?domain=du\\x01rov\": invalid control character in URL"}));

TEST(UsernameFromLinkTest, AnotherSchemeIsAnInvalidDeeplink) {
  // ParseDialogName hands over only https and tg links; the link parser itself still says so.
  Result<std::string> got = UsernameFromLink("ftp://t.me/durov");
  // Ends the test if a value came back, since reading error() next needs a failed result.
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "invalid deeplink \"ftp://t.me/durov\"");
}

// ---- the answer of contacts.resolveUsername -------------------------------------------------

struct AnswerCase {
  // Also becomes the test's name through the generator below, so the texts must stay distinct once
  // spaces and punctuation are replaced.
  const char* what;
  tl::Object answer;
  const char* outcome;
};

class ResolvedPeerTest : public ::testing::TestWithParam<AnswerCase> {};

// The name is the same in each case and only the answer varies, so the outcome depends on the
// lookup alone.
TEST_P(ResolvedPeerTest, TakesTheEntityFromTheAnswer) {
  FakeTelegram telegram;
  telegram.answer = tl::Value(GetParam().answer);
  EXPECT_EQ(Outcome(ResolvePeer(telegram.invoker(), "durov")), GetParam().outcome);
}

// Some answers hold a decoy. The "channel" case lists a basic group with the same id 9 before the
// channel, and the chatForbidden case adds a user with id 8, so a lookup that ignores the record's
// type or searches the wrong list gives another outcome. The empty and forbidden records carry the
// wanted id and must still be passed over.
std::vector<AnswerCase> AnswerCases() {
  tl::Object channel = tl::Object(tl::names::kChannel).Set(tl::fields::kId, int64_t{9}).Set(tl::fields::kAccessHash, int64_t{99});
  tl::Object chat = tl::Object(tl::names::kChat).Set(tl::fields::kId, int64_t{8});
  return {
      {"user", Resolved(PeerUser(42), {}, {User(42, 4242)}), kDurovPeer},
      {"user without access hash", Resolved(PeerUser(42), {}, {User(42)}),
       "inputPeerUser{user_id:42 access_hash:0}"},
      {"user missing", Resolved(PeerUser(42), {}, {User(41, 1)}), "error: user 42 not found"},
      {"userEmpty does not count",
       Resolved(PeerUser(42), {}, {tl::Object(tl::names::kUserEmpty).Set(tl::fields::kId, int64_t{42})}),
       "error: user 42 not found"},
      {"chat", Resolved(PeerChat(8), {channel, chat}, {}), "inputPeerChat{chat_id:8}"},
      {"chatForbidden does not count",
       Resolved(PeerChat(8), {tl::Object(tl::names::kChatForbidden).Set(tl::fields::kId, int64_t{8})}, {User(8, 1)}),
       "error: chat 8 not found"},
      {"channel", Resolved(PeerChannel(9), {tl::Object(tl::names::kChat).Set(tl::fields::kId, int64_t{9}), channel}, {}),
       "inputPeerChannel{channel_id:9 access_hash:99}"},
      {"channelForbidden does not count",
       Resolved(PeerChannel(9),
                {tl::Object(tl::names::kChannelForbidden).Set(tl::fields::kId, int64_t{9}).Set(tl::fields::kAccessHash, int64_t{99})},
                {}),
       "error: channel 9 not found"},
      {"other peer", Resolved(tl::Object(tl::names::kInputPeerEmpty), {}, {}),
       "error: unexpected peer type inputPeerEmpty"},
  };
}

INSTANTIATE_TEST_SUITE_P(Answers, ResolvedPeerTest, ::testing::ValuesIn(AnswerCases()),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) {
                           // Googletest wants letters, digits and underscores in these names, so
                           // "user without access hash" becomes "user_without_access_hash".
                           std::string name = info.param.what;
                           for (char& c : name) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The "resolve: " prefix goes into the text alone; the structured error has to survive it, so that
// callers can still tell errors apart by type.
TEST(ResolvePeerTest, RefusedResolveKeepsTheTelegramError) {
  FakeTelegram telegram;
  telegram.answer = Rpc(400, "USERNAME_NOT_OCCUPIED", "USERNAME_NOT_OCCUPIED", std::nullopt,
                        "rpc error code 400: USERNAME_NOT_OCCUPIED");
  Result<tl::ObjectPtr> got = ResolvePeer(telegram.invoker(), "@nobody");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "resolve: rpcDoRequest: rpc error code 400: USERNAME_NOT_OCCUPIED");
  ASSERT_TRUE(got.error().rpc.has_value());
  EXPECT_EQ(got.error().rpc->type, "USERNAME_NOT_OCCUPIED");
}

// Both calls share one invoker and one name, so a result remembered from the first call would
// leave a single entry in the list.
TEST(ResolvePeerTest, EveryResolutionSendsItsRequest) {
  FakeTelegram telegram;
  telegram.answer = tl::Value(Resolved(PeerUser(42), {}, {User(42, 4242)}));
  Invoker invoke = telegram.invoker();
  EXPECT_EQ(Outcome(ResolvePeer(invoke, "durov")), kDurovPeer);
  EXPECT_EQ(Outcome(ResolvePeer(invoke, "durov")), kDurovPeer);
  const std::string request = "contacts.resolveUsername{username:\"durov\"}";
  EXPECT_EQ(telegram.sent, (std::vector<std::string>{request, request}));
}

// ---- phone numbers --------------------------------------------------------------------------

tl::Object Contacts() {
  // Order and gaps matter here. The userEmpty and user 2, who has no phone, have to be skipped.
  // Users 3 and 4 share a number, and user 3 comes first without an access hash, so the right
  // match yields hash 0 while picking user 4 would yield 44.
  return tl::Object(tl::names::kContactsContacts)
      .Set(tl::fields::kSavedCount, int32_t{0})
      .Set(tl::fields::kUsers, tl::Vector{tl::Object(tl::names::kUserEmpty).Set(tl::fields::kId, int64_t{5}), User(2, 22),
                               User(1, 11, "15550100"), User(3, std::nullopt, "4915550123"),
                               User(4, 44, "4915550123")});
}

struct PhoneCase {
  const char* name;
  const char* outcome;
};

class ResolvePhoneTest : public ::testing::TestWithParam<PhoneCase> {};

// The contact list is requested even when nothing can match, as for "+", so the expected request
// is the same in each case.
TEST_P(ResolvePhoneTest, MatchesContactsByDigits) {
  FakeTelegram telegram;
  telegram.answer = tl::Value(Contacts());
  EXPECT_EQ(Outcome(ResolvePeer(telegram.invoker(), GetParam().name)), GetParam().outcome);
  EXPECT_EQ(telegram.sent, std::vector<std::string>{"contacts.getContacts{hash:0}"});
}

// Punctuation is dropped before the comparison: "+49 (1555) 0123" becomes 4915550123, the number
// of users 3 and 4. "1555010" is user 1's number without its last digit and must fail, which rules
// out matching by prefix.
INSTANTIATE_TEST_SUITE_P(
    Phones, ResolvePhoneTest,
    ::testing::Values(
        PhoneCase{"15550100", "inputPeerUser{user_id:1 access_hash:11}"},
        PhoneCase{" +1 555-0100 ", "inputPeerUser{user_id:1 access_hash:11}"},
        PhoneCase{"+49 (1555) 0123", "inputPeerUser{user_id:3 access_hash:0}"},  // the first match
        PhoneCase{"+1 555-0101", "error: can't resolve phone \"15550101\""},
        PhoneCase{"1555010", "error: can't resolve phone \"1555010\""},
        // A contact without a phone is no match for a number without digits.
        PhoneCase{"+", "error: can't resolve phone \"\""}));

// Covers two failures in turn: a refused request, then a successful answer of a type that carries
// no contact list.
TEST(ResolvePhoneTest, RefusedRequestAndOtherAnswers) {
  FakeTelegram telegram;
  // The message holds the wait as part of its name, while the type and the argument hold it split
  // into FLOOD_WAIT and 30.
  telegram.answer = Rpc(420, "FLOOD_WAIT_30", "FLOOD_WAIT", 30, "rpc error code 420: FLOOD_WAIT (30)");
  Result<tl::ObjectPtr> got = ResolvePeer(telegram.invoker(), "+15550100");
  EXPECT_EQ(Outcome(got), "error: get contacts: rpcDoRequest: rpc error code 420: FLOOD_WAIT (30)");
  // Guards the direct error() calls below; Outcome above copes with either state and needs no
  // guard.
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().rpc.has_value());
  EXPECT_EQ(got.error().rpc->argument, 30);

  telegram.answer = tl::Value(tl::Object(tl::names::kContactsContactsNotModified));
  EXPECT_EQ(Outcome(ResolvePeer(telegram.invoker(), "+15550100")),
            "error: unexpected type contacts.contactsNotModified");
}

// ---- the parsing step on its own ------------------------------------------------------------

TEST(ParseDialogNameTest, Kinds) {
  struct Case {
    const char* name;
    DialogName::Kind kind;
    // The digits alone for a phone, the bare username for a name or link.
    const char* value;
  };
  // "8abc9" counts as a phone although it holds letters; they are dropped like the punctuation in
  // the case before it, leaving "89".
  const Case cases[] = {
      {"@durov", DialogName::Kind::kUsername, "durov"},
      {"t.me/durov", DialogName::Kind::kUsername, "durov"},
      {"+7 (900) 000-00-00", DialogName::Kind::kPhone, "79000000000"},
      {"8abc9", DialogName::Kind::kPhone, "89"},
  };
  for (const Case& c : cases) {
    Result<DialogName> got = ParseDialogName(c.name);
    // ASSERT, because the next lines dereference the result. It ends the whole test, so cases
    // after a parse failure do not run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().text;
    EXPECT_EQ(got->kind, c.kind) << c.name;
    EXPECT_EQ(got->value, c.value) << c.name;
  }
}

}  // namespace
}  // namespace qp::telegram
