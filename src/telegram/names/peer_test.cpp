/*
 * Tests PeerRef's conversions, its words and its identity rules. A table drives each peer through
 * FromPeer, Word, ToInputPeer and back through FromInputPeer; the other tests cover input peers
 * that name nobody and the use of PeerRef as a set key.
 */
#include "telegram/names/peer.h"
#include "tl/names.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace qp::telegram {
namespace {

using Kind = PeerRef::Kind;

tl::ObjectPtr Share(tl::Object o) { return std::make_shared<const tl::Object>(std::move(o)); }

TEST(PeerRef, ReadsPeersAndWritesInputPeers) {
  // The channel id 1 << 40 does not fit in 32 bits, so a conversion that narrowed ids would show
  // up in both the reference and the dumped text.
  const struct {
    tl::ObjectPtr peer;
    PeerRef ref;
    std::string_view word;
    std::string input;  // ToInputPeer(9)
  } cases[] = {
      {Share(tl::Object(tl::names::kPeerUser).Set(tl::fields::kUserId, int64_t{5})), {Kind::kUser, 5}, "user",
       "inputPeerUser{user_id:5 access_hash:9}"},
      {Share(tl::Object(tl::names::kPeerChat).Set(tl::fields::kChatId, int64_t{6})), {Kind::kChat, 6}, "chat",
       "inputPeerChat{chat_id:6}"},
      {Share(tl::Object(tl::names::kPeerChannel).Set(tl::fields::kChannelId, int64_t{1} << 40)),
       {Kind::kChannel, int64_t{1} << 40}, "channel",
       "inputPeerChannel{channel_id:1099511627776 access_hash:9}"},
      // Not a peer: nothing, whatever it carries.
      {nullptr, {}, "", "inputPeerEmpty{}"},
      {Share(tl::Object(tl::names::kInputPeerUser).Set(tl::fields::kUserId, int64_t{5})), {}, "", "inputPeerEmpty{}"},
      {Share(tl::Object(tl::names::kUser).Set(tl::fields::kId, int64_t{5})), {}, "", "inputPeerEmpty{}"},
  };
  for (const auto& c : cases) {
    const std::string what = c.peer ? c.peer->Dump() : "<nil>";
    const PeerRef ref = PeerRef::FromPeer(c.peer);
    EXPECT_EQ(ref, c.ref) << what;
    EXPECT_EQ(ref.Word(), c.word) << what;
    const tl::ObjectPtr input = ref.ToInputPeer(9);
    EXPECT_EQ(input->Dump(), c.input) << what;
    // Dump only shows the fields as text; encoding also checks that the object built can be
    // serialized.
    EXPECT_TRUE(tl::Encode(*input).has_value()) << what;
    // The input peer reads back as the same peer.
    EXPECT_EQ(PeerRef::FromInputPeer(input), c.ref) << what;
  }
}

TEST(PeerRef, InputPeersWithoutAPeerReadAsNone) {
  for (const char* name : {"inputPeerEmpty", "inputPeerSelf"}) {
    EXPECT_EQ(PeerRef::FromInputPeer(Share(tl::Object(name))), PeerRef()) << name;
  }
  // Null has to be handled before the object's name is looked at.
  EXPECT_EQ(PeerRef::FromInputPeer(nullptr), PeerRef());
  EXPECT_EQ(PeerRef().ToInputPeer(0)->Name(), "inputPeerEmpty");
}

TEST(PeerRef, KindIsPartOfTheIdentity) {
  std::unordered_set<PeerRef, PeerRef::Hash> seen;
  // The same id goes in once per kind, and each insertion must count as new. This fails if
  // equality compares ids alone.
  for (Kind kind : {Kind::kUser, Kind::kChat, Kind::kChannel}) {
    EXPECT_TRUE(seen.insert({kind, 5}).second);
    EXPECT_FALSE(PeerRef({kind, 5}).IsNone());
    EXPECT_TRUE(PeerRef({kind, 0}).IsNone());
  }
  // Repeating a kind and id must be recognized as a duplicate, which needs equal peers to hash
  // equally.
  EXPECT_FALSE(seen.insert({Kind::kChat, 5}).second);
  // Either half missing is enough for no peer: an id without a kind here, a kind with id 0 in the
  // loop.
  EXPECT_TRUE(PeerRef({Kind::kNone, 5}).IsNone());
}

}  // namespace
}  // namespace qp::telegram
