/*
 * Exercises the allow list from its text to the resolved peer. The first tests parse lists and
 * check the refusals, then match names and hand-built entities against the parsed scope without
 * any request. The last test runs ResolveInScope against ScriptedTelegram, which answers from
 * fixed records and notes the requests it gets. Its table compares both the peers let through and
 * the exact error texts, so a change of wording in the scope or the name parser shows up here.
 */
#include "tools/scope.h"
#include "tl/names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

namespace qp::tools {
namespace {

// The access hash is ten times the id, so an expected peer such as user_id 1002 with access_hash
// 10020 can be checked by eye. A null username or phone leaves the field unset.
tl::Object User(int64_t id, const char* username, const char* phone = nullptr) {
  tl::Object u(tl::names::kUser);
  u.Set(tl::fields::kId, id).Set(tl::fields::kAccessHash, id * 10);
  if (username) u.Set(tl::fields::kUsername, username);
  if (phone) u.Set(tl::fields::kPhone, phone);
  return u;
}

tl::Object Channel(int64_t id, const char* username) {
  tl::Object c(tl::names::kChannel);
  c.Set(tl::fields::kId, id).Set(tl::fields::kAccessHash, id * 10).Set(tl::fields::kTitle, "T");
  if (username) c.Set(tl::fields::kUsername, username);
  return c;
}

// On a parse error the expectation fails, but the test goes on with a scope that allows every
// dialog, so later failures in the same test may just follow from that.
DialogScope MustParse(std::string_view list) {
  Result<DialogScope> scope = DialogScope::Parse(list);
  EXPECT_TRUE(scope) << scope.error().text;
  return scope ? *scope : DialogScope();
}

TEST(DialogScope, TheEmptyListLeavesEveryDialogReachable) {
  DialogScope scope = MustParse("");
  EXPECT_FALSE(scope.restricted());
  EXPECT_TRUE(scope.AllowsName("anyone"));
  EXPECT_TRUE(scope.AllowsEntity(User(1, nullptr)));
}

TEST(DialogScope, RefusesEntriesThatAreNoDialogName) {
  // One bad entry refuses the whole list: in the first case "grace" is valid, yet "gr ace" fails
  // at index 2, its blank. "chat(12x)" is no peer name, so the username rules report the
  // parenthesis at index 4. The twenty-digit id does not fit into 64 bits and ends the same way.
  const struct {
    const char* list;
    const char* error;
  } cases[] = {
      {"grace, gr ace", "invalid entry \"gr ace\": validate domain: unexpected   at 2"},
      {"@@grace", "invalid entry \"@@grace\": validate domain: must start with lower letter"},
      {"grace_", "invalid entry \"grace_\": validate domain: must not end with '_'"},
      {"https://example.com/grace", "invalid entry \"https://example.com/grace\": invalid domain \"https://example.com/grace\""},
      {"t.me/+AbCdEf", "invalid entry \"t.me/+AbCdEf\": unexpected deeplink type \"join\""},
      {"+", "invalid entry \"+\": has no digits"},
      {"chat(12x)", "invalid entry \"chat(12x)\": validate domain: unexpected ( at 4"},
      {"chat(99999999999999999999)",
       "invalid entry \"chat(99999999999999999999)\": validate domain: unexpected ( at 4"},
      // Separators and white space alone: a list written wrong, never "every dialog".
      {" ", "lists no dialog (an empty or unset list allows every dialog)"},
      {",", "lists no dialog (an empty or unset list allows every dialog)"},
      {" , ,\t", "lists no dialog (an empty or unset list allows every dialog)"},
      {"\t", "lists no dialog (an empty or unset list allows every dialog)"},
      {"\xc2\xa0", "lists no dialog (an empty or unset list allows every dialog)"},
  };
  for (const auto& c : cases) {
    Result<DialogScope> scope = DialogScope::Parse(c.list);
    // Stops the test when a list is accepted, since the next line reads an error that would not be
    // there.
    ASSERT_FALSE(scope) << c.list;
    EXPECT_EQ(scope.error().text, c.error);
  }
}

TEST(DialogScope, NamesMatchInEveryFormTheToolsTake) {
  // Five entries, each in another form: a username with "@", a link, a phone number with blanks
  // and dashes, a kind and id, and a tg: link. They are stored as "grace", "quillnews",
  // "15550001003", chat id 3001 and "devs".
  DialogScope scope = MustParse(" @Grace ,https://t.me/quillnews/, +1 555-000-1003,chat(3001),tg:resolve?domain=devs");
  EXPECT_TRUE(scope.restricted());
  // Matches are whole, not by prefix: "grace_h" is refused although "grace" is listed. Names that
  // do not parse, such as "@@grace", are refused rather than reported as errors, and "+" is
  // refused because it has no digits to compare.
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"grace", true},      {"GRACE", true},          {"@grace", true},
      {" t.me/grace ", true}, {"quillnews", true},    {"https://telegram.me/QuillNews", true},
      {"15550001003", true}, {"+1 (555) 000 1003", true}, {"chat(3001)", true},
      {"devs", true},       {"chat(3002)", false},    {"15550001004", false},
      {"grace_h", false},   {"tom_and_jerry", false}, {"", false},
      {"+", false},         {"@@grace", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.AllowsName(c.name), c.allowed) << c.name;
}

TEST(DialogScope, EntitiesMatchByUsernamePhoneOrChatId) {
  DialogScope scope = MustParse("grace,15550001003,chat(3001),QuillNews");
  tl::Object chat(tl::names::kChat);
  chat.Set(tl::fields::kId, int64_t{3001});
  tl::Object otherChat(tl::names::kChat);
  otherChat.Set(tl::fields::kId, int64_t{3002});
  tl::Object extra(tl::names::kUsername);
  extra.Set(tl::fields::kUsername, "grace");
  // The main username matches no entry, so this user can be admitted just through the further
  // usernames list.
  tl::Object collector = User(5, "someone_else");
  collector.Set(tl::fields::kUsernames, tl::Vector{tl::Value(std::move(extra))});
  // User 3001 is refused although chat(3001) is listed, because ids are kept apart by kind. The
  // username case differs on both sides, "Grace" against "grace" and "quillnews" against
  // "QuillNews", and must not matter.
  const struct {
    const char* what;
    tl::Object entity;
    bool allowed;
  } cases[] = {
      {"username", User(1, "Grace"), true},
      {"phone of a contact", User(2, nullptr, "15550001003"), true},
      {"other phone", User(3, "alan", "15550001004"), false},
      {"no username, no phone", User(4, nullptr), false},
      {"one of further usernames", collector, true},
      {"channel", Channel(7, "quillnews"), true},
      {"other channel", Channel(8, "quilldevs"), false},
      {"basic group", chat, true},
      {"other basic group", otherChat, false},
      {"user named like a chat entry", User(3001, nullptr), false},
      {"forbidden channel", tl::Object(tl::names::kChannelForbidden), false},
  };
  for (const auto& c : cases) EXPECT_EQ(scope.AllowsEntity(c.entity), c.allowed) << c.what;
}

// An entry by kind and id and an entry by username admit the same dialog under either name.
TEST(DialogScope, EntriesByKindAndIdMatchTheDialogUnderBothNames) {
  DialogScope scope = MustParse("user(1002), channel(4001)");
  // "grace" is refused here although user 1002 bears that username below: AllowsName sees the text
  // alone and cannot know whose name it is.
  const struct {
    const char* name;
    bool allowed;
  } names[] = {{"user(1002)", true}, {"channel(4001)", true}, {"user(4001)", false}, {"chat(1002)", false},
               {"grace", false}};
  for (const auto& c : names) EXPECT_EQ(scope.AllowsName(c.name), c.allowed) << c.name;
  EXPECT_TRUE(scope.AllowsEntity(User(1002, "grace")));
  EXPECT_TRUE(scope.AllowsEntity(Channel(4001, "quillnews")));
  // The ids are swapped between the kinds in these two checks, so an id found in the wrong set
  // would let them through.
  EXPECT_FALSE(scope.AllowsEntity(Channel(1002, nullptr)));
  EXPECT_FALSE(scope.AllowsEntity(User(4001, nullptr)));
}

// Telegram as the resolver meets it: grace and quillnews by username, 15550001003 as a contact.
class ScriptedTelegram {
 public:
  // The returned function keeps a pointer to this object, so the object must outlive it.
  telegram::Invoker invoker() {
    return [this](const tl::Object& request) -> Result<tl::Value> {
      methods.push_back(std::string(request.Name()));
      // The contact list is the same whatever number is looked for; finding the number in it is
      // left to the resolver. So 15550001003 is found there and 15550009999 is not.
      if (request.Is(tl::names::kContactsGetContacts)) {
        tl::Object contacts(tl::names::kContactsContacts);
        contacts.Set(tl::fields::kContacts, tl::Vector{}).Set(tl::fields::kSavedCount, int32_t{0});
        contacts.Set(tl::fields::kUsers, tl::Vector{tl::Value(User(1003, nullptr, "15550001003"))});
        return tl::Value(std::move(contacts));
      }
      // Telegram finds usernames without regard to case.
      std::string username = request.Str(tl::fields::kUsername);
      for (char& c : username) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      tl::Object resolved(tl::names::kContactsResolvedPeer);
      // The alias leads to the same record, whose own username is "grace". That gives the scope a
      // name that matches no entry but an entity that does.
      if (username == "grace" || username == "grace_alias") {
        tl::Object peer(tl::names::kPeerUser);
        peer.Set(tl::fields::kUserId, int64_t{1002});
        resolved.Set(tl::fields::kPeer, std::move(peer)).Set(tl::fields::kChats, tl::Vector{});
        resolved.Set(tl::fields::kUsers, tl::Vector{tl::Value(User(1002, "grace", "15550001002"))});
        return tl::Value(std::move(resolved));
      }
      if (username == "quillnews") {
        tl::Object peer(tl::names::kPeerChannel);
        peer.Set(tl::fields::kChannelId, int64_t{4001});
        resolved.Set(tl::fields::kPeer, std::move(peer)).Set(tl::fields::kUsers, tl::Vector{});
        resolved.Set(tl::fields::kChats, tl::Vector{tl::Value(Channel(4001, "quillnews"))});
        return tl::Value(std::move(resolved));
      }
      return Error(ErrorKind::kRpc, "rpcDoRequest: rpc error code 400: USERNAME_NOT_OCCUPIED");
    };
  }
  std::vector<std::string> methods;
};

// Puts peers and errors into one string form, so that a single table column can hold either
// outcome.
std::string Outcome(const Result<tl::ObjectPtr>& r) { return r ? (*r)->Dump() : "error: " + r.error().text; }

TEST(ResolveInScope, LetsThroughWhatAnEntryNamesAndNothingElse) {
  const std::string grace = "inputPeerUser{user_id:1002 access_hash:10020}";
  const std::string news = "inputPeerChannel{channel_id:4001 access_hash:40010}";
  const std::string alan = "inputPeerUser{user_id:1003 access_hash:10030}";
  // With the list "15550001002", the name "grace" matches no entry, but the resolved user carries
  // that phone number and is let through. Under a list, "@@x" gives the refusal and not the
  // parser's message that it gives without one.
  const struct {
    const char* list;
    const char* name;
    std::string outcome;
  } cases[] = {
      // No list: exactly ResolvePeer with its prefix.
      {"", "grace", grace},
      {"", "nobody", "error: failed to resolve name: resolve: rpcDoRequest: rpc error code 400: USERNAME_NOT_OCCUPIED"},
      {"", "@@x", "error: failed to resolve name: validate domain: must start with lower letter"},
      // Allowed by the name asked for; its resolution errors stay as they are.
      {"grace", "@GRACE", grace},
      {"chat(3001)", "chat(3001)", "inputPeerChat{chat_id:3001}"},
      {"chat(3001)", "chat(3001x)", "error: dialog not allowed: chat(3001x) (see TG_ALLOW)"},
      // Allowed by what the name resolves to: another username, a contact's phone.
      {"grace", "Grace_Alias", grace},
      {"15550001002", "grace", grace},
      {"+1 555 000 1003", "15550001003", alan},
      {"https://t.me/quillnews", "quillnews", news},
      // Refused, whether the name resolves or not.
      {"grace", " quillnews ", "error: dialog not allowed: quillnews (see TG_ALLOW)"},
      {"grace", "15550001003", "error: dialog not allowed: 15550001003 (see TG_ALLOW)"},
      {"grace", "15550009999", "error: dialog not allowed: 15550009999 (see TG_ALLOW)"},
      {"grace", "nobody", "error: dialog not allowed: nobody (see TG_ALLOW)"},
      {"grace", "@@x", "error: dialog not allowed: @@x (see TG_ALLOW)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.name);
    // A fresh object for each case, so that the count of requests below starts at zero.
    ScriptedTelegram telegram;
    Result<tl::ObjectPtr> got = ResolveInScope(MustParse(c.list), telegram.invoker(), c.name);
    EXPECT_EQ(Outcome(got), c.outcome);
    if (!got && c.outcome.find("not allowed") != std::string::npos) {
      EXPECT_TRUE(got.error().Is(ErrorKind::kDenied));
    }
    // Only the resolution's own request is ever sent.
    EXPECT_LE(telegram.methods.size(), 1u);
  }
}

}  // namespace
}  // namespace qp::tools
