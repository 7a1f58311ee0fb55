// What the files of emulated methods share with api.cpp: the TL forms of the fixture's
// messages, the entity lists of an answer, the peer that an input peer names, and pages.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "api.h"
#include "fixture.h"
#include "tl/tl.h"

namespace qp::sandbox {

// The TL encoding of `o` as a reply; 500 SANDBOX_ENCODE_FAILED when it does not encode.
Reply EncodedReply(const tl::Object& o);
// A fixture message as `message`, `messageService` or `messageEmpty`.
tl::Object FixtureMessageObject(const Fixture& f, const FixtureMessage& m);
// The account's messages in one dialog, newest (highest id) first.
std::vector<const FixtureMessage*> MessagesOfDialog(const Account& a, const PeerRef& peer);
// Sets `answer`'s chats and users: the records of `peers` (unknown ones and kNone skipped).
void SetEntityLists(tl::Object& answer, const Fixture& f, int64_t self, const Account* viewer,
                    const std::vector<PeerRef>& peers);
// The peer an InputPeer (or InputChannel) names, from the viewer's side; kind kNone when it
// names nothing known or carries an access hash other than the fixture's.
PeerRef InputPeerOf(const Fixture& f, const tl::Object& in, int64_t self);
// A request's limit as a page size: 0 or less gives the fixture's page size, at most 100.
int32_t PageSizeOf(const Fixture& f, int32_t limit);
// The messages of the thread that message `msgId` of `peer` starts (a forum topic, the replies
// to a message), newest first, the first message itself left out; nullopt when `peer` has no
// such thread (a broadcast channel's post has its thread in the discussion group, not here).
std::optional<std::vector<const FixtureMessage*>> ThreadMessagesIn(const Fixture& f, const Account& a,
                                                                   const PeerRef& peer, int32_t msgId);

}  // namespace qp::sandbox
