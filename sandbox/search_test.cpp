// messages.search and messages.searchGlobal over the demo account (Ada, fixtures/default.json):
// word-prefix matching without regard to case, sender and date filters, and pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_client.h"
#include "tl/names.h"

namespace qp::sandbox::testing {
namespace {

using tl::Object;
using tl::Value;

// What one request gave. Expected values are written as braces in member order, so {"400
// PEER_ID_INVALID"} sets error and leaves type and ids empty, just as Call returns them after a
// failure.
struct Found {
  std::string error;         // "400 SEARCH_QUERY_EMPTY", or "" for an answer
  std::string type;          // the answer's TL name
  std::vector<int32_t> ids;  // the page's message ids
  int32_t nextRate = 0;      // 0 when absent
};

class SandboxSearch : public ::testing::Test {
 protected:
  // The handshake has to come first: BindUser ties user 1001 to the id of the auth key, and that
  // key exists only once the exchange is done.
  SandboxSearch() : client_(env_, 2) {
    EXPECT_TRUE(client_.client.Handshake().ok());
    env_.world->BindUser(2, crypto::AuthKeyId(client_.client.authKey()), 1001);
  }

  Found Call(const Object& q) {
    Found f;
    auto r = client_.client.Invoke(q, "messages.Messages");
    if (!r) {
      // An rpc_error carries a code and a text, joined here as "400 PEER_ID_INVALID"; failures of
      // the client itself, such as a missing answer, have just their text.
      f.error = r.error().rpc ? std::to_string(r.error().rpc->code) + " " + r.error().rpc->message : r.error().text;
      return f;
    }
    const Object& answer = **r->AsObject();
    f.type = answer.TypeName();
    for (const Value& m : answer.Vec(tl::fields::kMessages)) f.ids.push_back((*m.AsObject())->Int(tl::fields::kId));
    f.nextRate = answer.Int(tl::fields::kNextRate);
    return f;
  }

  // Declared before client_, which is built from env_ and keeps pointers into it, so it is also
  // destroyed after client_.
  TestEnv env_;
  LocalClient client_;
};

// A hash of 0 leaves access_hash unset instead of sending a zero.
Object Peer(std::string_view kind, std::string_view idField, int64_t id, int64_t hash) {
  Object p(kind);
  p.Set(idField, Value(id));
  if (hash != 0) p.Set(tl::fields::kAccessHash, Value(hash));
  return p;
}
// Carries the hash the sandbox accepts for user 1002; the tests pass 1 in its place to provoke
// PEER_ID_INVALID.
Object Grace() { return Peer(tl::names::kInputPeerUser, tl::fields::kUserId, 1002, 7100200200); }

Object Search(const std::string& q, Object peer = Grace()) {
  Object o(tl::names::kMessagesSearch);
  o.Set(tl::fields::kPeer, Value(std::move(peer)))
      .Set(tl::fields::kQ, Value(Bytes(q)))
      .Set(tl::fields::kFilter, Value(Object(tl::names::kInputMessagesFilterEmpty)));
  return o;
}

// Starts at the first page, with an empty offset peer; a test that asks for a later page sets
// offset_peer again along with the rate and the id.
Object Global(const std::string& q) {
  Object o(tl::names::kMessagesSearchGlobal);
  o.Set(tl::fields::kQ, Value(Bytes(q)))
      .Set(tl::fields::kFilter, Value(Object(tl::names::kInputMessagesFilterEmpty)))
      .Set(tl::fields::kOffsetPeer, Value(Object(tl::names::kInputPeerEmpty)));
  return o;
}

TEST_F(SandboxSearch, WordsMatchByTheirBeginningWithoutCase) {
  const struct {
    std::string query;
    // Order is by date and not by id, which is why 612 stands after 103 and 102.
    std::vector<int32_t> global;  // newest first
  } cases[] = {
      {"build", {401}},
      {"BUIL", {401}},
      {"uild", {}},                    // inside a word: no match
      {"Gödel", {301}},                // non-ASCII letters belong to the word
      {"it a", {103, 102, 612}},       // every word must match: "It ... a", "it ... all", "it, ... as"
      {"  the   COMPILER ", {101}},
      {"help", {501}},                 // "/help.": punctuation parts words
      {"moth zebra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Found f = Call(Global(c.query));
    EXPECT_EQ(f.error, "");
    EXPECT_EQ(f.type, "messages.messages");
    EXPECT_EQ(f.ids, c.global);
  }
  // Blanks hold no word to look for, so the query is refused like an empty one instead of matching
  // every message.
  EXPECT_EQ(Call(Global(" ")).error, "400 SEARCH_QUERY_EMPTY");
}

TEST_F(SandboxSearch, OneDialogBySenderDatesAndPages) {
  Object self(tl::names::kInputPeerSelf);
  // By the next rates in the paging test, message 102 is dated 1700000060 and message 103 is dated
  // 1700000120. Since both bounds are strict, min_date 1700000060 drops 102 and max_date
  // 1700000120 drops 103. An empty query passes when a sender narrows the search and fails without
  // one.
  const struct {
    const char* name;
    Object q;
    Found want;
  } cases[] = {
      {"query", Search("it"), {"", "messages.messages", {103, 102}}},
      {"sender without a query", std::move(Search("").Set(tl::fields::kFromId, Value(self))), {"", "messages.messages", {101}}},
      {"sender unknown", std::move(Search("it").Set(tl::fields::kFromId, Value(Peer(tl::names::kInputPeerUser, tl::fields::kUserId, 1002, 1)))),
       {"400 PEER_ID_INVALID"}},
      {"dates are strict bounds", std::move(Search("it").Set(tl::fields::kMinDate, Value(int32_t{1700000060}))), {"", "messages.messages", {103}}},
      {"up to a date", std::move(Search("it").Set(tl::fields::kMaxDate, Value(int32_t{1700000120}))), {"", "messages.messages", {102}}},
      {"a page", std::move(Search("it").Set(tl::fields::kLimit, Value(int32_t{1}))), {"", "messages.messagesSlice", {103}}},
      {"the next page", std::move(Search("it").Set(tl::fields::kLimit, Value(int32_t{1})).Set(tl::fields::kOffsetId, Value(int32_t{103}))),
       {"", "messages.messagesSlice", {102}}},
      {"a channel", Search("green", Peer(tl::names::kInputPeerChannel, tl::fields::kChannelId, 4002, 8400200200)),
       {"", "messages.channelMessages", {401}}},
      {"no query, no sender", Search(""), {"400 SEARCH_QUERY_EMPTY"}},
      {"wrong access hash", Search("it", Peer(tl::names::kInputPeerUser, tl::fields::kUserId, 1002, 1)), {"400 PEER_ID_INVALID"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Found f = Call(c.q);
    EXPECT_EQ(f.error, c.want.error);
    EXPECT_EQ(f.type, c.want.type);
    EXPECT_EQ(f.ids, c.want.ids);
  }
}

TEST_F(SandboxSearch, GlobalPagesCarryTheNextRateUntilTheLast) {
  Object first = Global("it a");
  first.Set(tl::fields::kLimit, Value(int32_t{1}));
  Found page1 = Call(first);
  EXPECT_EQ(page1.type, "messages.messagesSlice");
  EXPECT_EQ(page1.ids, (std::vector<int32_t>{103}));
  // The rate is the date of the last message on the page, here 103; the next request hands it back
  // with that message's peer and id.
  EXPECT_EQ(page1.nextRate, 1700000120);

  Object second = Global("it a");
  second.Set(tl::fields::kLimit, Value(int32_t{1}))
      .Set(tl::fields::kOffsetRate, Value(page1.nextRate))
      .Set(tl::fields::kOffsetPeer, Value(Grace()))
      .Set(tl::fields::kOffsetId, Value(int32_t{103}));
  Found page2 = Call(second);
  EXPECT_EQ(page2.type, "messages.messagesSlice");
  EXPECT_EQ(page2.ids, (std::vector<int32_t>{102}));
  EXPECT_EQ(page2.nextRate, 1700000060);

  Object third = Global("it a");
  third.Set(tl::fields::kLimit, Value(int32_t{1}))
      .Set(tl::fields::kOffsetRate, Value(page2.nextRate))
      .Set(tl::fields::kOffsetPeer, Value(Grace()))
      .Set(tl::fields::kOffsetId, Value(int32_t{102}));
  Found page3 = Call(third);
  // The last page is still a messagesSlice, so the type does not tell the end; the absent next
  // rate, read as 0, does.
  EXPECT_EQ(page3.type, "messages.messagesSlice");
  EXPECT_EQ(page3.ids, (std::vector<int32_t>{612}));
  EXPECT_EQ(page3.nextRate, 0) << "the last page names no next rate";

  // Setting the field again replaces Grace's valid peer. The access hash is checked even where the
  // peer just marks a position.
  second.Set(tl::fields::kOffsetPeer, Value(Peer(tl::names::kInputPeerUser, tl::fields::kUserId, 1002, 1)));
  EXPECT_EQ(Call(second).error, "400 PEER_ID_INVALID");
}

}  // namespace
}  // namespace qp::sandbox::testing
