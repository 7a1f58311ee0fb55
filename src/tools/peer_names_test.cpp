/*
 * Checks the naming helpers on hand-built records: a user with and without a first name, a basic
 * group, a forbidden chat, and a channel peer beside a null one.
 */
#include "tools/peer_names.h"

#include <gtest/gtest.h>

#include "tl/names.h"

namespace qp::tools {
namespace {

TEST(Naming, TitlesUsernamesAndPeerIds) {
  tl::Object user(tl::names::kUser);
  user.Set(tl::fields::kId, int64_t{5}).Set(tl::fields::kLastName, "Smith").Set(tl::fields::kUsername, "smith");
  // The blank is added whenever there is a last name, so a missing first name leaves it in front.
  EXPECT_EQ(TitleOf(user), " Smith");
  EXPECT_EQ(UsernameOf(user), "smith");
  user.Set(tl::fields::kFirstName, "Ann");
  EXPECT_EQ(TitleOf(user), "Ann Smith");

  tl::Object chat(tl::names::kChat);
  chat.Set(tl::fields::kId, int64_t{3001}).Set(tl::fields::kTitle, "Book club");
  EXPECT_EQ(TitleOf(chat), "Book club");
  EXPECT_EQ(UsernameOf(chat), "chat(3001)");

  tl::Object forbidden(tl::names::kChatForbidden);
  forbidden.Set(tl::fields::kId, int64_t{1}).Set(tl::fields::kTitle, "x");
  // The record has an id and a title, yet its constructor is not one that the helpers accept.
  EXPECT_EQ(TitleOf(forbidden), "");
  EXPECT_EQ(UsernameOf(forbidden), "");

  auto peer = std::make_shared<tl::Object>("peerChannel");
  peer->Set(tl::fields::kChannelId, int64_t{77});
  EXPECT_EQ(PeerIdOf(peer), 77);
  EXPECT_EQ(PeerIdOf(nullptr), 0);
  EXPECT_EQ(IdOnlyInputPeer(peer)->Dump(), "inputPeerChannel{channel_id:77 access_hash:0}");
  EXPECT_EQ(IdOnlyInputPeer(nullptr)->Name(), "inputPeerEmpty");
}

}  // namespace
}  // namespace qp::tools
