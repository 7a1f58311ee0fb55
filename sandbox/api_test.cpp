// The emulated API: login conversations (codes, migration, two-step verification, sign-up),
// authorization transfer and the methods behind the tools.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "preauth.h"
#include "srp.h"
#include "temp_dir.h"
#include "test_client.h"
#include "vectors.h"
#include "tl/names.h"

namespace qp::sandbox::testing {
namespace {

using tl::Object;
using tl::Value;

// Builds a bare auth.sendCode; the login tests pass it through Wrapped before sending. The phone
// goes out exactly as given, so "+1 555 000 1001" reaches the API with its plus sign and spaces,
// and making it match the account is the API's work.
Object SendCode(const std::string& phone, int32_t apiId = 17) {
  Object q(tl::names::kAuthSendCode);
  q.Set(tl::fields::kPhoneNumber, Value(Bytes(phone)))
      .Set(tl::fields::kApiId, Value(apiId))
      .Set(tl::fields::kApiHash, Value("hash"))
      .Set(tl::fields::kSettings, Value(Object(tl::names::kCodeSettings)));
  return q;
}

// The hash has to be the phone_code_hash of the auth.sendCode answer for the same phone, so
// callers read it from that answer instead of keeping a constant.
Object SignIn(const std::string& phone, const Bytes& hash, const std::string& code) {
  Object q(tl::names::kAuthSignIn);
  q.Set(tl::fields::kPhoneNumber, Value(Bytes(phone))).Set(tl::fields::kPhoneCodeHash, Value(hash)).Set(tl::fields::kPhoneCode, Value(Bytes(code)));
  return q;
}

// The tests use this as the probe for a login: it names no user id, so it can be answered only
// when the key it comes under has a user.
Object GetSelf() {
  Object q(tl::names::kUsersGetUsers);
  q.Set(tl::fields::kId, Value(tl::Vector{Value(Object(tl::names::kInputUserSelf))}));
  return q;
}

// An RPC error becomes "CODE MESSAGE", for example "400 PHONE_CODE_INVALID"; a failure without an
// RPC error gives its own text. A success gives "an answer", so comparing it with an expected
// error fails with a readable message instead of reading an error that is not there.
std::string ErrorOf(const Result<Value>& r) {
  if (r.has_value()) return "an answer";
  return r.error().rpc ? std::to_string(r.error().rpc->code) + " " + r.error().rpc->message : r.error().text;
}

// Errors go through ErrorOf, so one expected string in a case table can hold either a type name or
// an error. Bool results carry no object and are named by their constructors; a vector, for
// instance, gives "non-object".
std::string TypeOf(const Result<Value>& r) {
  if (!r.has_value()) return ErrorOf(r);
  if (auto* b = std::get_if<bool>(&r->v)) return *b ? "boolTrue" : "boolFalse";
  return r->AsObject() ? (*r->AsObject())->TypeName() : "non-object";
}

// A client whose key exchange is done but whose key has no user yet; tests log in through the API
// or bind a user in the world. It holds the environment by reference, so the TestEnv must be
// declared first and outlive it.
struct Logged {
  TestEnv& env;
  LocalClient c;
  // EXPECT is used because a constructor cannot return early as ASSERT would; a failed handshake
  // is recorded and the calls after it run regardless.
  Logged(TestEnv& e, int32_t dc) : env(e), c(e, dc) { EXPECT_TRUE(c.client.Handshake().ok()); }
  Result<Value> Call(const Object& q, std::string_view type) { return c.client.Invoke(q, type); }
};

// Runs auth.sendCode and, where the case expects more, auth.signIn, then probes the key with
// GetSelf. The last step matters as much as the answers: a sign-in that stops at the password or
// at sign-up must not leave the key logged in.
TEST(SandboxLogin, SendCodeAndSignInOutcomes) {
  struct Case {
    const char* name;
    std::string phone;
    int32_t dc;
    std::string code;     // "" : stop after sendCode
    std::string sendCode; // expected type or error of auth.sendCode
    std::string signIn;   // expected type or error of auth.signIn
  } cases[] = {
      {"plain login", "+1 555 000 1001", 2, "12345", "auth.sentCode", "auth.authorization"},
      {"other data centre", "15550001001", 1, "", "303 PHONE_MIGRATE_2", ""},
      {"wrong code", "15550001001", 2, "54321", "auth.sentCode", "400 PHONE_CODE_INVALID"},
      {"empty code", "15550001001", 2, "", "auth.sentCode", ""},
      {"expired code", "15550001006", 2, "66666", "auth.sentCode", "400 PHONE_CODE_EXPIRED"},
      {"two-step verification", "15550001002", 4, "22222", "auth.sentCode", "401 SESSION_PASSWORD_NEEDED"},
      {"no account", "15550009999", 3, "99999", "auth.sentCode", "auth.authorizationSignUpRequired"},
      {"invalid number", "15550000000", 2, "", "400 PHONE_NUMBER_INVALID", ""},
      {"banned number", "15550000666", 2, "", "400 PHONE_NUMBER_BANNED", ""},
      {"unknown number", "15551234567", 2, "", "400 PHONE_NUMBER_INVALID", ""},
      {"logged in by token", "15550001005", 1, "", "auth.sentCodeSuccess", ""},
  };
  for (const auto& tc : cases) {
    // A new world for each case, so that a login, a used code or a pending password from one row
    // cannot change the outcome of the next.
    TestEnv env;
    Logged s(env, tc.dc);
    auto sent = s.Call(Wrapped(SendCode(tc.phone)), "auth.SentCode");
    EXPECT_EQ(TypeOf(sent), tc.sendCode) << tc.name;
    // What ends a case early is an empty signIn column or a failed auth.sendCode. The second test
    // also keeps the hash below from being read out of an error.
    if (tc.signIn.empty() || !sent.has_value()) continue;
    Bytes hash = (*sent->AsObject())->Str(tl::fields::kPhoneCodeHash);
    auto in = s.Call(SignIn(tc.phone, hash, tc.code), "auth.Authorization");
    EXPECT_EQ(TypeOf(in), tc.signIn) << tc.name;
    bool loggedIn = tc.signIn == "auth.authorization";
    auto self = s.Call(GetSelf(), "Vector<User>");
    // Checked in both directions: after auth.authorization the probe must succeed, and after an
    // answer such as 401 SESSION_PASSWORD_NEEDED it must fail.
    EXPECT_EQ(self.has_value(), loggedIn) << tc.name << ": " << ErrorOf(self);
  }
}

TEST(SandboxLogin, SentCodeSuccessLogsIn) {
  TestEnv env;
  Logged s(env, 1);
  auto sent = s.Call(Wrapped(SendCode("15550001005")), "auth.SentCode");
  ASSERT_EQ(TypeOf(sent), "auth.sentCodeSuccess");
  auto self = s.Call(GetSelf(), "Vector<User>");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ((*self->AsVector()->at(0).AsObject())->Long(tl::fields::kId), 1005);
}

// Takes the whole path for each password: code, 401 SESSION_PASSWORD_NEEDED, account.getPassword,
// the client half of SRP, auth.checkPassword. The steps depend on each other, because the password
// becomes pending on the key only through the sign-in that answers 401.
TEST(SandboxLogin, TwoStepVerification) {
  struct Case {
    const char* name;
    std::string password;
    std::string outcome;
  } cases[] = {
      {"right password", "correct horse", "auth.authorization"},
      {"wrong password", "wrong", "400 PASSWORD_HASH_INVALID"},
      {"empty password", "", "400 PASSWORD_HASH_INVALID"},
  };
  for (const auto& tc : cases) {
    TestEnv env;
    // The session is on DC 4 because this number's account lives there; on another data centre
    // auth.sendCode would answer with a migration error instead of a code.
    Logged s(env, 4);
    auto sent = s.Call(Wrapped(SendCode("15550001002")), "auth.SentCode");
    ASSERT_TRUE(sent.has_value());
    auto in = s.Call(SignIn("15550001002", (*sent->AsObject())->Str(tl::fields::kPhoneCodeHash), "22222"), "auth.Authorization");
    ASSERT_EQ(ErrorOf(in), "401 SESSION_PASSWORD_NEEDED");
    auto pw = s.Call(Object(tl::names::kAccountGetPassword), "account.Password");
    ASSERT_TRUE(pw.has_value()) << ErrorOf(pw);
    // A reference into `pw`, which therefore has to stay alive until the SRP values have been
    // read.
    const Object& p = **pw->AsObject();
    EXPECT_TRUE(p.Bool(tl::fields::kHasPassword));
    EXPECT_EQ(p.Str(tl::fields::kHint), "battery staple");
    tl::ObjectPtr algo = p.Obj(tl::fields::kCurrentAlgo);
    ASSERT_TRUE(algo);
    EXPECT_EQ(algo->TypeName(), "passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow");
    // Salts, generator, prime and srp_B come from the server's answer; the 256 random bytes are
    // the client's own secret. A wrong or empty password still has to produce an A and M1 here,
    // since the client cannot tell it is wrong: the refusal must come from auth.checkPassword.
    auto answer = crypto::ComputeSrp(tc.password, algo->Str(tl::fields::kSalt1), algo->Str(tl::fields::kSalt2), algo->Int(tl::fields::kG),
                                     algo->Str(tl::fields::kP), p.Str(tl::fields::kSrpB), crypto::RandomBytes(256));
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    Object srp(tl::names::kInputCheckPasswordSRP);
    // srp_id ties the proof to the srp_B handed out in the same answer, so it must be copied from
    // there and not taken from an earlier account.getPassword.
    srp.Set(tl::fields::kSrpId, Value(p.Long(tl::fields::kSrpId))).Set(tl::fields::kA, Value(answer->A)).Set(tl::fields::kM1, Value(answer->M1));
    Object check(tl::names::kAuthCheckPassword);
    check.Set(tl::fields::kPassword, Value(srp));
    EXPECT_EQ(TypeOf(s.Call(check, "auth.Authorization")), tc.outcome) << tc.name;
    // An srp_id is good for one attempt only.
    EXPECT_EQ(ErrorOf(s.Call(check, "auth.Authorization")), "400 SRP_ID_INVALID") << tc.name;
  }
}

// Moves a login from DC 2 to DC 4 and pins down two rules: an export is good only on the data
// centre it was made for, and one import attempt consumes it, even a failed one. That is why the
// order of the three imports matters.
TEST(SandboxLogin, ExportAndImportAuthorization) {
  TestEnv env;
  Logged home(env, 2);
  auto sent = home.Call(Wrapped(SendCode("15550001001")), "auth.SentCode");
  ASSERT_TRUE(home.Call(SignIn("15550001001", (*sent->AsObject())->Str(tl::fields::kPhoneCodeHash), "12345"), "auth.Authorization").has_value());
  Object exp(tl::names::kAuthExportAuthorization);
  // The data centre the login is exported to, not the one it is asked on.
  exp.Set(tl::fields::kDcId, Value(int32_t{4}));
  auto exported = home.Call(exp, "auth.ExportedAuthorization");
  ASSERT_TRUE(exported.has_value()) << ErrorOf(exported);
  Object imp(tl::names::kAuthImportAuthorization);
  imp.Set(tl::fields::kId, Value((*exported->AsObject())->Long(tl::fields::kId))).Set(tl::fields::kBytes, Value((*exported->AsObject())->Str(tl::fields::kBytes)));

  // A key on DC 3 presents an export made for DC 4, which must fail and also spend the export.
  Logged wrongDc(env, 3);
  EXPECT_EQ(ErrorOf(wrongDc.Call(Wrapped(imp), "auth.Authorization")), "400 AUTH_BYTES_INVALID");
  Logged other(env, 4);
  EXPECT_EQ(TypeOf(other.Call(Wrapped(imp), "auth.Authorization")), "400 AUTH_BYTES_INVALID")
      << "the failed attempt on DC 3 used the export up";
  // Only a fresh export can succeed now. Both id and bytes are replaced in the import request,
  // since they belong together.
  auto again = home.Call(exp, "auth.ExportedAuthorization");
  imp.Set(tl::fields::kId, Value((*again->AsObject())->Long(tl::fields::kId))).Set(tl::fields::kBytes, Value((*again->AsObject())->Str(tl::fields::kBytes)));
  // The same key that was refused a moment ago is accepted with the new export, so a failed import
  // leaves the key usable.
  EXPECT_EQ(TypeOf(other.Call(Wrapped(imp), "auth.Authorization")), "auth.authorization");
  EXPECT_TRUE(other.Call(GetSelf(), "Vector<User>").has_value());
}

// Uses the number for which auth.signIn answers auth.authorizationSignUpRequired, the one case
// where a client would go on to sign up. No code was requested and the hash is made up, yet the
// expected error is the fixed sandbox refusal, not a complaint about the hash.
TEST(SandboxLogin, SignUpIsRefusedAndLogged) {
  TestEnv env;
  Logged s(env, 2);
  Object q(tl::names::kAuthSignUp);
  q.Set(tl::fields::kPhoneNumber, Value("15550009999")).Set(tl::fields::kPhoneCodeHash, Value("x")).Set(tl::fields::kFirstName, Value("A")).Set(tl::fields::kLastName, Value(""));
  EXPECT_EQ(ErrorOf(s.Call(Wrapped(q), "auth.Authorization")), "400 SANDBOX_SIGN_UP_DISABLED");
}

// A key logged in as Ada (user 1001) on DC 2.
struct AdaSession : Logged {
  explicit AdaSession(TestEnv& e) : Logged(e, 2) {
    // Binds the user in the world directly, so the tool tests do not depend on the code
    // conversation. It works only because the base constructor has already done the handshake:
    // before that there is no key to take an id from. The data centre must be the one given to
    // Logged.
    env.world->BindUser(2, crypto::AuthKeyId(c.client.authKey()), 1001);
  }
};

// For requests that act on the peer the hash must equal the fixture's, or the peer counts as
// unknown. Dialog offsets are built with hash 0 instead.
Object InputPeerUser(int64_t id, int64_t hash) {
  Object p(tl::names::kInputPeerUser);
  p.Set(tl::fields::kUserId, Value(id)).Set(tl::fields::kAccessHash, Value(hash));
  return p;
}

// Lookup ignores case ("GRACE" finds the same peer type as "grace"), and a name that cannot be a
// username at all gets a different error from one that is merely free.
TEST(SandboxTools, ResolveUsername) {
  struct Case {
    std::string name;
    std::string outcome;  // peer type or error
  } cases[] = {
      {"grace", "peerUser"}, {"GRACE", "peerUser"}, {"quillnews", "peerChannel"},
      {"nobody_here", "400 USERNAME_NOT_OCCUPIED"}, {"a", "400 USERNAME_INVALID"},
  };
  TestEnv env;
  AdaSession s(env);
  for (const auto& tc : cases) {
    Object q(tl::names::kContactsResolveUsername);
    q.Set(tl::fields::kUsername, Value(Bytes(tc.name)));
    auto r = s.Call(q, "contacts.ResolvedPeer");
    std::string got = r.has_value() ? (*r->AsObject())->Obj(tl::fields::kPeer)->TypeName() : ErrorOf(r);
    EXPECT_EQ(got, tc.outcome) << tc.name;
  }
}

TEST(SandboxTools, ContactsCarryPhones) {
  TestEnv env;
  AdaSession s(env);
  Object q(tl::names::kContactsGetContacts);
  q.Set(tl::fields::kHash, Value(int64_t{0}));
  auto r = s.Call(q, "contacts.Contacts");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  const auto& users = (*r->AsObject())->Vec(tl::fields::kUsers);
  // ASSERT, because the next checks index the second user and would read past a shorter list.
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ((*users[1].AsObject())->Str(tl::fields::kPhone), "15550001003");
  // A contact without a username must lack the field altogether, not carry an empty one.
  EXPECT_FALSE((*users[1].AsObject())->Has(tl::fields::kUsername));
}

// Pages through 8 dialogs, 4 at a time: two full pages, then an empty third one that ends the
// loop. The bound of 4 pages stops the test if paging never runs dry; the exact list at the end
// would then show the repeats.
TEST(SandboxTools, DialogPages) {
  TestEnv env;
  AdaSession s(env);
  std::vector<int64_t> seen;
  Object offsetPeer(tl::names::kInputPeerEmpty);
  for (int page = 0; page < 4; ++page) {
    Object q(tl::names::kMessagesGetDialogs);
    // Neither offset_date nor offset_id is set, so the next page has to be found from the offset
    // peer alone.
    q.Set(tl::fields::kOffsetPeer, Value(offsetPeer)).Set(tl::fields::kLimit, Value(int32_t{4}));
    auto r = s.Call(q, "messages.Dialogs");
    ASSERT_TRUE(r.has_value()) << ErrorOf(r);
    const Object& d = **r->AsObject();
    EXPECT_EQ(d.TypeName(), "messages.dialogsSlice");
    // The count is that of the whole list and not of the page, and it holds for the empty page as
    // well.
    EXPECT_EQ(d.Int(tl::fields::kCount), 8);
    if (d.Vec(tl::fields::kDialogs).empty()) break;
    for (const auto& v : d.Vec(tl::fields::kDialogs)) {
      tl::ObjectPtr peer = (*v.AsObject())->Obj(tl::fields::kPeer);
      int64_t id = peer->Long(peer->TypeName() == tl::names::kPeerUser ? "user_id" : peer->TypeName() == tl::names::kPeerChat ? "chat_id" : "channel_id");
      seen.push_back(id);
      std::string kind = peer->TypeName() == tl::names::kPeerUser ? "inputPeerUser" : peer->TypeName() == tl::names::kPeerChat ? "inputPeerChat" : "inputPeerChannel";
      // Overwritten for each entry, so after the loop the last dialog of the page is left as the
      // offset of the next request.
      offsetPeer = Object(kind);
      offsetPeer.Set(kind == "inputPeerUser" ? "user_id" : kind == "inputPeerChat" ? "chat_id" : "channel_id", Value(id));
      // A basic chat has no access hash. For the other kinds 0 is sent without looking up the real
      // one, so paging has to accept an offset peer with that hash.
      if (kind != "inputPeerChat") offsetPeer.Set(tl::fields::kAccessHash, Value(int64_t{0}));
    }
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1002, 4001, 3001, 4002, 1004, 1003, 4003, 4004}));
}

// No limit is set and all 7 dialogs fit in one page, hence messages.dialogs and not the slice
// form. User 9999 has no record in the fixture; the answer must simply lack it, not fail.
TEST(SandboxTools, EdgeCaseAccountLeavesMissingSendersOut) {
  TestEnv env;
  Logged s(env, 2);
  env.world->BindUser(2, crypto::AuthKeyId(s.c.client.authKey()), 1003);
  Object q(tl::names::kMessagesGetDialogs);
  q.Set(tl::fields::kOffsetPeer, Value(Object(tl::names::kInputPeerEmpty)));
  auto r = s.Call(q, "messages.Dialogs");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  const Object& d = **r->AsObject();
  EXPECT_EQ(d.TypeName(), "messages.dialogs");
  EXPECT_EQ(d.Vec(tl::fields::kDialogs).size(), 7u);
  // As many messages as dialogs: an unknown user costs the answer a user record, never a message.
  EXPECT_EQ(d.Vec(tl::fields::kMessages).size(), 7u);
  std::vector<int64_t> users;
  for (const auto& u : d.Vec(tl::fields::kUsers)) users.push_back((*u.AsObject())->Long(tl::fields::kId));
  // The records come in ascending id order, each once, and include the viewer (1003).
  EXPECT_EQ(users, (std::vector<int64_t>{1001, 1002, 1003, 1004, 1007, 1008})) << "user 9999 is not in the fixture";
}

// Covers the three answer types of the history (whole, slice, channel), the newest-first order and
// the access hash check.
TEST(SandboxTools, HistoryPagesAndPeerChecks) {
  TestEnv env;
  AdaSession s(env);
  // Offset 0 starts at the newest message and limit 0 asks for the default page size.
  auto history = [&](Object peer, int32_t offsetId, int32_t limit) {
    Object q(tl::names::kMessagesGetHistory);
    q.Set(tl::fields::kPeer, Value(std::move(peer))).Set(tl::fields::kOffsetId, Value(offsetId)).Set(tl::fields::kLimit, Value(limit));
    return s.Call(q, "messages.Messages");
  };
  // Reads the object without checking for it, so it may be given only a successful result.
  auto ids = [](const Result<Value>& r) {
    std::vector<int32_t> out;
    for (const auto& m : (*r->AsObject())->Vec(tl::fields::kMessages)) out.push_back((*m.AsObject())->Int(tl::fields::kId));
    return out;
  };
  auto all = history(InputPeerUser(1002, 7100200200), 0, 0);
  ASSERT_TRUE(all.has_value()) << ErrorOf(all);
  EXPECT_EQ((*all->AsObject())->TypeName(), "messages.messages");
  EXPECT_EQ(ids(all), (std::vector<int32_t>{103, 102, 101}));
  // The offset message itself is excluded: from 103, 102, 101 with offset 103 and limit 1 the page
  // is just 102. It is a slice because the dialog holds more than the page.
  auto page = history(InputPeerUser(1002, 7100200200), 103, 1);
  EXPECT_EQ((*page->AsObject())->TypeName(), "messages.messagesSlice");
  EXPECT_EQ(ids(page), (std::vector<int32_t>{102}));
  Object channel(tl::names::kInputPeerChannel);
  channel.Set(tl::fields::kChannelId, Value(int64_t{4001})).Set(tl::fields::kAccessHash, Value(int64_t{8400100100}));
  auto chan = history(channel, 0, 0);
  EXPECT_EQ(TypeOf(chan), "messages.channelMessages");
  EXPECT_EQ(ids(chan), (std::vector<int32_t>{202, 201}));
  // The user exists but the hash is wrong, and the answer is the one for an unusable peer, with no
  // hint that the id was right.
  EXPECT_EQ(ErrorOf(history(InputPeerUser(1002, 1), 0, 0)), "400 PEER_ID_INVALID");
}

TEST(SandboxTools, DraftAndReadMarks) {
  TestEnv env;
  AdaSession s(env);
  Object draft(tl::names::kMessagesSaveDraft);
  draft.Set(tl::fields::kPeer, Value(InputPeerUser(1002, 7100200200))).Set(tl::fields::kMessage, Value("**not bold**"));
  EXPECT_EQ(TypeOf(s.Call(draft, "Bool")), "boolTrue");
  // Read straight from the world, under the user id and the "kind:id" key of the peer. The
  // asterisks must survive: the text is kept as sent, not parsed as formatting.
  EXPECT_EQ(env.world->Draft(1001, "user:1002"), "**not bold**");
  draft.Set(tl::fields::kMessage, Value(""));
  EXPECT_EQ(TypeOf(s.Call(draft, "Bool")), "boolTrue");
  EXPECT_EQ(env.world->Draft(1001, "user:1002"), std::nullopt) << "an empty draft deletes the draft";

  Object read(tl::names::kMessagesReadHistory);
  read.Set(tl::fields::kPeer, Value(InputPeerUser(1002, 7100200200))).Set(tl::fields::kMaxId, Value(int32_t{0}));
  auto first = s.Call(read, "messages.AffectedMessages");
  ASSERT_TRUE(first.has_value());
  // pts_count is the number of messages that were unread, 2 here; the call with max_id 0 marks the
  // whole dialog read, so repeating it finds 0.
  EXPECT_EQ((*first->AsObject())->Int(tl::fields::kPtsCount), 2);
  EXPECT_EQ((*s.Call(read, "messages.AffectedMessages")->AsObject())->Int(tl::fields::kPtsCount), 0);

  // channels.readHistory takes an inputChannel, not the inputPeerChannel that the history request
  // uses, though id and hash are the same.
  Object channel(tl::names::kInputChannel);
  channel.Set(tl::fields::kChannelId, Value(int64_t{4001})).Set(tl::fields::kAccessHash, Value(int64_t{8400100100}));
  Object readChannel(tl::names::kChannelsReadHistory);
  readChannel.Set(tl::fields::kChannel, Value(channel)).Set(tl::fields::kMaxId, Value(int32_t{0}));
  EXPECT_EQ(TypeOf(s.Call(readChannel, "Bool")), "boolTrue");
  // Nothing was left unread by the first call, and that is what boolFalse reports here; it is not
  // an error.
  EXPECT_EQ(TypeOf(s.Call(readChannel, "Bool")), "boolFalse");
}

// ---- tools.json: the hard cases of the tools' end-to-end tests ----------------------------

// A key on DC 2 of a world over tools.json, logged in as `user`.
struct ToolsSession : Logged {
  // Needs an environment made over the tools fixture, since the user ids passed in are accounts of
  // that fixture. As in AdaSession, the key exists only once the base constructor has run.
  ToolsSession(TestEnv& e, int64_t user) : Logged(e, 2) {
    env.world->BindUser(2, crypto::AuthKeyId(c.client.authKey()), user);
  }
};

// Accounts of the tools fixture: kEdge has the irregular entries (archive, service messages,
// absent top messages), kPager the long regular lists, and kNoDraft gets boolFalse from
// messages.saveDraft.
constexpr int64_t kEdge = 2001, kPager = 2002, kNoDraft = 2003;

// Drops the kind of the peer, so using the number as a map key relies on users, chats and channels
// not sharing ids. Anything that is neither a user nor a chat is read as a channel.
int64_t PeerNumber(const Object& peer) {
  if (peer.Is(tl::names::kPeerUser)) return peer.Long(tl::fields::kUserId);
  if (peer.Is(tl::names::kPeerChat)) return peer.Long(tl::fields::kChatId);
  return peer.Long(tl::fields::kChannelId);
}

std::string PeerText(const Object& peer) {
  const char* kind = peer.Is(tl::names::kPeerUser) ? "user:" : peer.Is(tl::names::kPeerChat) ? "chat:" : "channel:";
  return kind + std::to_string(PeerNumber(peer));
}

// A dialog list entry as "user:ID", "chat:ID", "channel:ID" or "folder:ID".
std::string EntryText(const Object& d) {
  // The folder test must come first: a dialogFolder carries a peer too, that of its top dialog,
  // and would otherwise be printed as that dialog, for example "user:2109" instead of "folder:1".
  if (d.Is(tl::names::kDialogFolder)) return "folder:" + std::to_string(d.Obj(tl::fields::kFolder)->Int(tl::fields::kId));
  return PeerText(*d.Obj(tl::fields::kPeer));
}

// The request the dialog list tool sends: only the offset triple set, limit 0, no folder.
Object DialogsRequest(int32_t date, int32_t id, Object peer) {
  Object q(tl::names::kMessagesGetDialogs);
  q.Set(tl::fields::kOffsetDate, Value(date)).Set(tl::fields::kOffsetId, Value(id)).Set(tl::fields::kOffsetPeer, Value(std::move(peer)));
  return q;
}

// The limit is left unset, so the answer has the default page size and the caller pages by offset
// alone.
Object HistoryRequest(Object peer, int32_t offsetId) {
  Object q(tl::names::kMessagesGetHistory);
  q.Set(tl::fields::kPeer, Value(std::move(peer))).Set(tl::fields::kOffsetId, Value(offsetId));
  return q;
}

Object InputChannelPeer(int64_t id, int64_t hash) {
  Object p(tl::names::kInputPeerChannel);
  p.Set(tl::fields::kChannelId, Value(id)).Set(tl::fields::kAccessHash, Value(hash));
  return p;
}

// Basic chats are named by id only; there is no access hash to get wrong.
Object InputChatPeer(int64_t id) {
  Object p(tl::names::kInputPeerChat);
  p.Set(tl::fields::kChatId, Value(id));
  return p;
}

// Matches by id alone and takes the first hit, whatever its peer or message type, so it also finds
// a messageService. The pointer is into `answer` and lasts no longer than it; nullptr means the
// message was left out.
const Object* FindMessage(const Object& answer, int32_t id) {
  for (const auto& m : answer.Vec(tl::fields::kMessages))
    if ((*m.AsObject())->Int(tl::fields::kId) == id) return m.AsObject()->get();
  return nullptr;
}

// Pages as the tool does, with an offset derived from nothing but the previous answer, and
// compares every entry in order. Repeated entries are part of the expectation, so the comparison
// is with a list and not a set.
TEST(SandboxToolsFixture, DialogPagingByTheToolsOffsetVisitsEveryDialog) {
  std::vector<std::string> pager;
  {
    // The expected order is taken from the fixture itself, in a scope of its own so that this
    // world is gone before the cases create theirs.
    TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
    for (const auto& d : env.world->fixture().AccountByUser(kPager)->dialogs)
      pager.push_back((d.peer.kind == PeerRef::kUser ? "user:" : d.peer.kind == PeerRef::kChat ? "chat:" : "channel:") +
                      std::to_string(d.peer.id));
  }
  struct Case {
    const char* name;
    int64_t user;
    std::vector<std::string> entries;  // every entry of every page, in order
  } cases[] = {
      {"pager: every dialog once", kPager, pager},
      {"edge: the 20th dialog lacks its top message, so the next page starts with it again", kEdge,
       {"folder:1", "user:2101", "user:2102", "user:2103", "user:2104", "chat:3101", "chat:3102",
        "channel:4101", "channel:4102", "channel:4103", "user:2105", "user:2106", "user:2107",
        "user:2108", "user:2110", "user:2111", "user:2112", "channel:4104", "user:2113", "user:2114",
        "user:2114", "chat:3103", "user:2115"}},
  };
  for (const auto& tc : cases) {
    TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
    ToolsSession s(env, tc.user);
    std::vector<std::string> seen;
    // The offset triple carried from page to page; zeros and an empty peer ask for the first page.
    int32_t date = 0, id = 0;
    Object peer(tl::names::kInputPeerEmpty);
    bool ended = false;
    for (int page = 0; page < 10 && !ended; ++page) {
      auto r = s.Call(DialogsRequest(date, id, peer), "messages.Dialogs");
      ASSERT_TRUE(r.has_value()) << tc.name << ": " << ErrorOf(r);
      const Object& d = **r->AsObject();
      EXPECT_EQ(d.TypeName(), "messages.dialogsSlice") << tc.name;
      ended = d.Vec(tl::fields::kDialogs).empty();
      // The continuation: the last `dialog` whose peer's number has a `message` in the answer.
      std::map<int64_t, const Object*> tops;
      // Only `message` entries count. A dialog whose top is a messageService, like channel:4103
      // with message 1002, can therefore never supply the offset.
      for (const auto& m : d.Vec(tl::fields::kMessages))
        if ((*m.AsObject())->Is(tl::names::kMessage)) tops[PeerNumber(*(*m.AsObject())->Obj(tl::fields::kPeerId))] = m.AsObject()->get();
      bool found = false;
      for (const auto& v : d.Vec(tl::fields::kDialogs)) seen.push_back(EntryText(**v.AsObject()));
      // Searches backwards for the last usable dialog. In the edge case the first page has 20
      // entries and ends with user:2113 and user:2114; the top message of 2114 is absent, so 2113
      // gives the offset. The next page then begins with 2114 again, giving 23 entries seen for 22
      // distinct ones.
      for (auto it = d.Vec(tl::fields::kDialogs).rbegin(); it != d.Vec(tl::fields::kDialogs).rend() && !found; ++it) {
        const Object& dialog = **it->AsObject();
        if (!dialog.Is(tl::names::kDialog) || !tops.count(PeerNumber(*dialog.Obj(tl::fields::kPeer)))) continue;
        const Object& top = *tops[PeerNumber(*dialog.Obj(tl::fields::kPeer))];
        // Date and id are copied out because `tops` points into this page's answer, which is gone
        // by the next request.
        date = top.Int(tl::fields::kDate);
        id = top.Int(tl::fields::kId);
        const Object& p = *dialog.Obj(tl::fields::kPeer);
        if (p.Is(tl::names::kPeerUser)) peer = InputPeerUser(p.Long(tl::fields::kUserId), 0);
        else if (p.Is(tl::names::kPeerChat)) peer = InputChatPeer(p.Long(tl::fields::kChatId));
        else peer = InputChannelPeer(p.Long(tl::fields::kChannelId), 0);
        found = true;
      }
      // Without a new offset the same page would be asked for again until the bound of 10, so the
      // test stops here with a clear message.
      ASSERT_TRUE(found || ended) << tc.name << ": a page without a continuation";
    }
    EXPECT_TRUE(ended) << tc.name;
    EXPECT_EQ(seen, tc.entries) << tc.name;
  }
}

// Takes the id of the last `message` in each answer as the next offset and ends at a page without
// one. Service and empty messages are passed over for the offset, so those at the end of a page
// may arrive twice; `messages` is unaffected because it lists only `message` entries.
TEST(SandboxToolsFixture, HistoryPagingByTheToolsOffsetVisitsEveryMessage) {
  // Descending and inclusive at both ends, less the skipped ids: 624 to 602 is 23 numbers, and
  // without 616, 615, 610 and 605 it is 19.
  auto range = [](int32_t from, int32_t to, std::set<int32_t> skip = {}) {
    std::vector<int32_t> out;
    for (int32_t i = from; i >= to; --i)
      if (!skip.count(i)) out.push_back(i);
    return out;
  };
  struct Case {
    const char* name;
    int64_t user;
    Object peer;
    std::vector<int32_t> messages;        // the `message` entries of all pages, in order
    std::vector<std::string> lastPage;    // the entries of the page that ends the paging
  } cases[] = {
      {"pager: user with 50 messages", kPager, InputPeerUser(2201, 7220002201), range(150, 101), {}},
      {"pager: channel with 41 posts", kPager, InputChannelPeer(4201, 8420100100), range(5041, 5001), {}},
      {"edge: group with service messages and messageEmpty", kEdge, InputChatPeer(3101),
       range(624, 602, {616, 615, 610, 605}), {"messageService:601"}},
  };
  for (auto& tc : cases) {
    TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
    ToolsSession s(env, tc.user);
    std::vector<int32_t> seen;
    std::vector<std::string> page;
    std::set<std::string> kinds;
    int32_t offset = 0;
    for (int n = 0; n < 10; ++n) {
      auto r = s.Call(HistoryRequest(tc.peer, offset), "messages.Messages");
      ASSERT_TRUE(r.has_value()) << tc.name << ": " << ErrorOf(r);
      page.clear();
      // Reset after the request has used it, so that it stays 0 when the page holds no `message`.
      offset = 0;
      for (const auto& v : (*r->AsObject())->Vec(tl::fields::kMessages)) {
        const Object& m = **v.AsObject();
        page.push_back(m.TypeName() + ":" + std::to_string(m.Int(tl::fields::kId)));
        kinds.insert(m.TypeName());
        if (m.Is(tl::names::kMessage)) {
          seen.push_back(m.Int(tl::fields::kId));
          // Messages come newest first, so the value left after the loop is the lowest `message`
          // id of the page.
          offset = m.Int(tl::fields::kId);
        }
      }
      // Has to leave the loop, since an offset of 0 would start over at the newest message. In the
      // edge case offset 602 returns only messageService 601, which ends the paging with that
      // entry as the last page.
      if (offset == 0) break;
    }
    EXPECT_EQ(seen, tc.messages) << tc.name;
    EXPECT_EQ(page, tc.lastPage) << tc.name;
    if (tc.user == kEdge) {
      EXPECT_EQ(kinds, (std::set<std::string>{"message", "messageEmpty", "messageService"})) << tc.name;
    }
  }
}

// Follows one archived dialog through three views: summarised by the folder entry of the main
// list, listed inside folder 1, and again in the folder's counts after it has been read.
TEST(SandboxToolsFixture, ArchiveFolderEntry) {
  TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
  ToolsSession s(env, kEdge);
  auto first = s.Call(DialogsRequest(0, 0, Object(tl::names::kInputPeerEmpty)), "messages.Dialogs");
  ASSERT_TRUE(first.has_value()) << ErrorOf(first);
  const Object& page = **first->AsObject();
  const Object& folder = **page.Vec(tl::fields::kDialogs)[0].AsObject();
  ASSERT_EQ(folder.TypeName(), "dialogFolder");
  EXPECT_TRUE(folder.Bool(tl::fields::kPinned));
  EXPECT_EQ(folder.Obj(tl::fields::kFolder)->TypeName(), "folder");
  EXPECT_EQ(folder.Obj(tl::fields::kFolder)->Int(tl::fields::kId), 1);
  EXPECT_EQ(folder.Obj(tl::fields::kFolder)->Str(tl::fields::kTitle), "Archived Chats");
  // The folder borrows peer and top message from the dialog inside it, and its counts (1 peer, 2
  // messages) agree with that dialog's unread_count of 2 checked further down.
  EXPECT_EQ(PeerText(*folder.Obj(tl::fields::kPeer)), "user:2109");
  EXPECT_EQ(folder.Int(tl::fields::kTopMessage), 102);
  EXPECT_EQ(folder.Int(tl::fields::kUnreadUnmutedPeersCount), 1);
  EXPECT_EQ(folder.Int(tl::fields::kUnreadUnmutedMessagesCount), 2);
  ASSERT_NE(FindMessage(page, 102), nullptr) << "the folder's top message is in the answer";
  for (const auto& v : page.Vec(tl::fields::kDialogs)) {
    if ((*v.AsObject())->Is(tl::names::kDialog)) {
      EXPECT_NE(EntryText(**v.AsObject()), "user:2109") << "archived dialogs stay in their folder";
    }
  }

  Object archived = DialogsRequest(0, 0, Object(tl::names::kInputPeerEmpty));
  // Without folder_id the request returns the main list with the folder entry; with 1 it returns
  // the dialogs inside the folder.
  archived.Set(tl::fields::kFolderId, Value(int32_t{1}));
  auto inFolder = s.Call(archived, "messages.Dialogs");
  ASSERT_TRUE(inFolder.has_value()) << ErrorOf(inFolder);
  const Object& list = **inFolder->AsObject();
  EXPECT_EQ(list.TypeName(), "messages.dialogs");
  ASSERT_EQ(list.Vec(tl::fields::kDialogs).size(), 1u);
  const Object& dialog = **list.Vec(tl::fields::kDialogs)[0].AsObject();
  EXPECT_EQ(EntryText(dialog), "user:2109");
  EXPECT_EQ(dialog.Int(tl::fields::kFolderId), 1);
  EXPECT_EQ(dialog.Int(tl::fields::kUnreadCount), 2);

  // Reading the archived dialog empties the folder's unread counts.
  Object read(tl::names::kMessagesReadHistory);
  // This request acts on the peer, so unlike a paging offset it needs the fixture's access hash.
  read.Set(tl::fields::kPeer, Value(InputPeerUser(2109, 7210900900))).Set(tl::fields::kMaxId, Value(int32_t{0}));
  auto affected = s.Call(read, "messages.AffectedMessages");
  ASSERT_TRUE(affected.has_value()) << ErrorOf(affected);
  EXPECT_EQ((*affected->AsObject())->Int(tl::fields::kPtsCount), 2);
  auto again = s.Call(DialogsRequest(0, 0, Object(tl::names::kInputPeerEmpty)), "messages.Dialogs");
  // The folder is still the first entry after its only dialog has been read; just its count drops,
  // from 2 to 0.
  EXPECT_EQ((*(*again->AsObject())->Vec(tl::fields::kDialogs)[0].AsObject())->Int(tl::fields::kUnreadUnmutedMessagesCount), 0);
}

// A dialog always states its top message id, but the message itself may be missing from the
// answer. The cases pair two such dialogs with two ordinary ones, one of them topped by a service
// message.
TEST(SandboxToolsFixture, TopMessagesLeftOutOfTheDialogList) {
  TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
  ToolsSession s(env, kEdge);
  auto r = s.Call(DialogsRequest(0, 0, Object(tl::names::kInputPeerEmpty)), "messages.Dialogs");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  const Object& page = **r->AsObject();
  // ASSERT, because the cases index entries up to 19.
  ASSERT_EQ(page.Vec(tl::fields::kDialogs).size(), 20u);
  struct Case {
    size_t index;
    std::string peer;
    int32_t top;
    bool inAnswer;
  } cases[] = {
      {17, "channel:4104", 1802, false}, {18, "user:2113", 1901, true}, {19, "user:2114", 2002, false},
      {9, "channel:4103", 1002, true},
  };
  for (const auto& tc : cases) {
    const Object& d = **page.Vec(tl::fields::kDialogs)[tc.index].AsObject();
    EXPECT_EQ(EntryText(d), tc.peer);
    EXPECT_EQ(d.Int(tl::fields::kTopMessage), tc.top) << tc.peer;
    EXPECT_EQ(FindMessage(page, tc.top) != nullptr, tc.inAnswer) << tc.peer;
  }
  EXPECT_EQ(FindMessage(page, 1002)->TypeName(), "messageService");
  // The history still holds the message the dialog list leaves out.
  auto history = s.Call(HistoryRequest(InputPeerUser(2114, 7211400400), 0), "messages.Messages");
  ASSERT_TRUE(history.has_value()) << ErrorOf(history);
  EXPECT_EQ((*history->AsObject())->TypeName(), "messages.messages");
  // The message is withheld only from the dialog list, so a client can still get it from the
  // history.
  EXPECT_NE(FindMessage(**history->AsObject(), 2002), nullptr);
}

// Text has to pass through the fixture, the TL encoding and the client without being repaired: a
// replaced or dropped byte would make the comparison fail.
TEST(SandboxToolsFixture, InvalidUtf8TextArrivesAsItsRawBytes) {
  TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
  ToolsSession s(env, kEdge);
  auto r = s.Call(HistoryRequest(InputPeerUser(2111, 7211100100), 0), "messages.Messages");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  const Object* m = FindMessage(**r->AsObject(), 1602);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Str(tl::fields::kMessage), Bytes("Bad bytes: \xff \xfe \xc0\xaf \xed\xa0\x80 caf\xc3\xa9\xa9 cut \xe2\x82 end"));
  // Here the malformed bytes stand at the very end of the text, where nothing readable follows
  // them.
  EXPECT_EQ(FindMessage(**r->AsObject(), 1601)->Str(tl::fields::kMessage), Bytes("tail \xf0\x9f\x98"));
}

// Each method has its own "not modified" answer. The dialog count of 22 is the number of distinct
// entries the edge account shows when paged, and the 24 for chat 3101 covers messages 601 to 624
// of every kind.
TEST(SandboxToolsFixture, NotModifiedFault) {
  struct Case {
    const char* method;
    Object request;
    const char* resultType;
    std::string answer;  // type name, then count when the type has one
  } cases[] = {
      {"messages.getDialogs", DialogsRequest(0, 0, Object(tl::names::kInputPeerEmpty)), "messages.Dialogs",
       "messages.dialogsNotModified 22"},
      {"messages.getHistory", HistoryRequest(InputChatPeer(3101), 0), "messages.Messages",
       "messages.messagesNotModified 24"},
      {"contacts.getContacts", Object(tl::names::kContactsGetContacts), "contacts.Contacts", "contacts.contactsNotModified"},
  };
  for (const auto& tc : cases) {
    TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
    FaultRule rule;
    rule.fault = "not_modified";
    rule.method = tc.method;
    // The rule is good for one call, which lets the same request be sent twice: the first gets the
    // short answer, the second the full one.
    rule.count = 1;
    env.AddFault(rule);
    ToolsSession s(env, kEdge);
    auto r = s.Call(tc.request, tc.resultType);
    ASSERT_TRUE(r.has_value()) << tc.method << ": " << ErrorOf(r);
    const Object& o = **r->AsObject();
    std::string got = o.TypeName();
    // contacts.contactsNotModified has no count, so only the type name is compared for it.
    if (o.Has(tl::fields::kCount)) got += " " + std::to_string(o.Int(tl::fields::kCount));
    EXPECT_EQ(got, tc.answer);
    EXPECT_EQ(TypeOf(s.Call(tc.request, tc.resultType)).find("NotModified"), std::string::npos)
        << tc.method << ": the rule's one use is spent";
  }
}

TEST(SandboxToolsFixture, ContactsAndDraftSwitch) {
  TestEnv env(QP_SANDBOX_TOOLS_FIXTURE);
  ToolsSession edge(env, kEdge);
  auto r = edge.Call(Object(tl::names::kContactsGetContacts), "contacts.Contacts");
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  std::vector<std::string> phones;
  for (const auto& u : (*r->AsObject())->Vec(tl::fields::kUsers))
    phones.push_back(std::to_string((*u.AsObject())->Long(tl::fields::kId)) + "=" + std::string((*u.AsObject())->Str(tl::fields::kPhone)));
  // In ascending id order and all with phones, which shows that the phone is filled in for
  // contacts.
  EXPECT_EQ(phones, (std::vector<std::string>{"2101=15550002101", "2105=15550002105", "2106=15550002106",
                                               "2116=15550002116"}));

  // A second key in the same world as `edge`, logged in as another user.
  ToolsSession dora(env, kNoDraft);
  Object draft(tl::names::kMessagesSaveDraft);
  draft.Set(tl::fields::kPeer, Value(InputPeerUser(2001, 7200100100))).Set(tl::fields::kMessage, Value("hello"));
  EXPECT_EQ(TypeOf(dora.Call(draft, "Bool")), "boolFalse");
  // The boolFalse concerns only the answer, so a caller must not conclude from it that nothing was
  // stored.
  EXPECT_EQ(env.world->Draft(kNoDraft, "user:2001"), "hello") << "the draft is kept all the same";
}

// Preauthorize writes a session file for a phone number without any client taking part. The test
// checks the file's shape first and then uses the key from it, since a well-formed file could
// still hold a key the world does not know.
TEST(SandboxPreauth, SessionFileHoldsALoggedInKey) {
  TestEnv env;
  qp::testing::TempDir tmp("qp-sandbox-preauth");
  std::string path = tmp.Path("session.json");
  ASSERT_TRUE(Preauthorize(*env.world, "15550001002", path).ok());
  std::ifstream in(path);
  auto file = nlohmann::json::parse(in);
  EXPECT_EQ(file["Version"], 1);
  EXPECT_EQ(file["Data"]["DC"], 4);
  // Base64 turns each 3 bytes, or part of 3, into 4 characters: 256 bytes make 86 groups and 344
  // characters, and the 8 bytes of the key id make 3 groups and 12.
  EXPECT_EQ(file["Data"]["AuthKey"].get<std::string>().size(), 344u);
  EXPECT_EQ(file["Data"]["AuthKeyID"].get<std::string>().size(), 12u);
  EXPECT_EQ(file["Data"]["Config"]["ThisDC"], 4);
  // The key in the file works: find it by the salt it carries and call as Grace.
  int64_t salt = file["Data"]["Salt"].get<int64_t>();
  // A plain LocalClient and not Logged, whose constructor would do a handshake and so create a new
  // key.
  LocalClient c(env, 4);
  auto keyBytes = [&]() -> Bytes {
    std::string b64 = file["Data"]["AuthKey"].get<std::string>();
    Bytes out(256, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_EQ(n, 258);  // EVP_DecodeBlock counts the two bytes the "=" padding stands for
    out.resize(256);
    return out;
  }();
  c.client.UseKey(keyBytes, salt);
  auto self = c.client.Invoke(Wrapped(GetSelf()), "Vector<User>");
  ASSERT_TRUE(self.has_value()) << ErrorOf(self);
  // User 1002 is the account of the phone number given to Preauthorize, so the login went to the
  // right user.
  EXPECT_EQ((*self->AsVector()->at(0).AsObject())->Long(tl::fields::kId), 1002);
}

// Checks the server half of SRP against fixed vectors, apart from the API: first srp_B, then the
// acceptance of a known proof, then the refusal of a changed one.
TEST(SandboxSrp, ServerSideMatchesVectors) {
  auto doc = qp::testing::LoadVectors("srp.json");
  // Reads two digits per byte, so "00ff" gives the bytes 00 and ff; an odd last digit is ignored.
  auto hex = [](const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
  };
  for (const auto& c : doc["cases"]) {
    SrpGroup group{hex(c["p"]), c["g"].get<int32_t>()};
    Bytes salt1 = hex(c["salt1"]), salt2 = hex(c["salt2"]);
    Bytes v = SrpVerifier(group, c["password"].get<std::string>(), salt1, salt2);
    // The server's secret comes from the vector instead of a random source; only so can srp_B be
    // compared with a known value.
    Bytes b = hex(c["server_secret_b"]), B = hex(c["srp_B"]);
    EXPECT_EQ(SrpServerB(group, v, b), B) << c["name"];
    Bytes A = hex(c["expected_A"]), M1 = hex(c["expected_M1"]);
    EXPECT_TRUE(SrpCheckM1(group, v, b, B, salt1, salt2, A, M1)) << c["name"];
    // One flipped bit in an otherwise correct proof must be enough for refusal. This changes M1
    // itself, so the check with the correct proof has to come before it.
    M1[0] = static_cast<char>(M1[0] ^ 1);
    EXPECT_FALSE(SrpCheckM1(group, v, b, B, salt1, salt2, A, M1)) << c["name"];
  }
}

}  // namespace
}  // namespace qp::sandbox::testing
