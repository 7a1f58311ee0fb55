// How a message is shown: the summary that tg_dialog writes for each message of a page, and
// that every tool showing messages writes the same way, with the description of its media and
// the name of its dialog. Nothing here sends a request or downloads anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "telegram/names/peer.h"
#include "tl/tl.h"
#include "tools/answer.h"

namespace qp::tools {

// The users, basic groups and channels of one answer (its "users" and "chats" lists), by peer.
class Entities {
 public:
  Entities() = default;
  // The records of `answer`'s "users" and "chats" lists.
  explicit Entities(const tl::Object& answer);
  // Adds the `user`, `chat` and `channel` records of `list`; other entries are skipped.
  void Add(const tl::Vector& list);
  // The record of `peer`, or null.
  const tl::Object* Find(const telegram::PeerRef& peer) const;
  // The account's own user record: the user marked self in the answer, else `fallback`
  // (SetSelf), else null.
  const tl::Object* Self() const;
  void SetSelf(tl::ObjectPtr fallback) { selfFallback_ = std::move(fallback); }

 private:
  std::unordered_map<telegram::PeerRef, tl::ObjectPtr, telegram::PeerRef::Hash> map_;
  tl::ObjectPtr self_, selfFallback_;
};

// Options of DescribeMessage.
struct MessageView {
  // The messages are those of one thread: a reply to the thread's first message says nothing
  // the thread does not, so only replies to other messages of the thread give reply_to.
  bool inThread = false;
};

// The summary of a `message` (null for messageEmpty, messageService or anything else):
// - id: the message id;
// - who: the sender's username when from_id is a user of `entities` (as before: empty for a
//   user without username, a channel, or no from_id);
// - from: the sender's display title (TitleOf); without from_id, the sender Telegram's apps
//   show: a channel's post its channel, a private chat's message the account itself when
//   outgoing (Entities::Self) and the other person otherwise; empty when the record is missing;
// - when, text: the local date and the whole text;
// - reply_to: the id of the message it replies to in the same dialog; not for a reply into
//   another dialog, nor for a forum message that only lives in its topic;
// - media: DescribeMedia.
std::optional<MessageInfo> DescribeMessage(const tl::Object& message, const Entities& entities,
                                           MessageView view = {});

// A short description of a message's media, never downloading it: "photo", "video 0:42",
// "video message 0:05", "voice 0:12", "audio \"Title\" 3:05", "document \"report.pdf\" 1.2 MB",
// "animation", "sticker 😀", "poll \"Question?\"", "location", "contact", "link preview",
// "dice 🎲", "game", "invoice", "story", "giveaway", "paid media", "unsupported media"; "" for
// none (null, messageMediaEmpty).
std::string DescribeMedia(const tl::ObjectPtr& media);

// The text cut to its first 20 words joined by single blanks and followed by "..." when it has
// more than 20; words are separated by runs of Unicode White_Space. Unchanged otherwise. A
// dialog's or a topic's last message is shown so.
std::string ShortenText(std::string_view text);

// The name of the dialog a message belongs to (its peer_id), as the dialog list names that
// dialog (DialogNameOf); "" when `entities` lacks its record.
std::string MessageDialogName(const tl::Object& message, const Entities& entities);

}  // namespace qp::tools
