/*
 * Turns raw Telegram messages into the short records the tools show. An Entities index is built
 * from the users and chats of an answer; DescribeMessage looks up the sender there and fills in
 * names, time, text, reply and a one-line media description, and MessageDialogName uses the same
 * index for the dialog's own name. ShortenText stands apart: DescribeMessage keeps the text whole.
 * The index hands out plain pointers to objects it holds, so it must outlive their use.
 */
#include "tools/message.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "json/escape.h"
#include "telegram/names/peer_cache.h"
#include "tl/names.h"
#include "tools/peer_names.h"

namespace qp::tools {
namespace {

using telegram::PeerRef;

// Unicode White_Space.
bool IsWhiteSpace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the well-formed sequence of `n` bytes at s[i].
uint32_t CodePoint(std::string_view s, size_t i, size_t n) {
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended. For example,
  // C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, a no-break space. The default branch reads four bytes,
  // so a length of 0 must not get here.
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// "0:42", "3:05", "1:02:03".
std::string Duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds >= 3600) {
    // 3723 seconds gives 1, then 62 % 60 = 2, then 3: "1:02:03".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// "512 B", "1.2 KB", "1.2 MB", "3.4 GB" (units of 1024).
std::string Size(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TB with a growing number. 1572864 bytes is
  // 1536 KB, which becomes 1.5 MB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

const tl::Object* Attribute(const tl::Object& document, std::string_view name) {
  for (const tl::Value& v : document.Vec(tl::fields::kAttributes)) {
    const tl::ObjectPtr* a = v.AsObject();
    if (a && *a && (*a)->Is(name)) return a->get();
  }
  return nullptr;
}

// The order of the tests decides, since one document can carry several attributes: a video sticker
// or an animation can have a video attribute too, so both are tested before video. A document with
// none of these attributes falls through to its name and size.
std::string DescribeDocument(const tl::Object& media) {
  const tl::ObjectPtr document = media.Obj(tl::fields::kDocument);
  if (!document || !document->Is(tl::names::kDocument)) return "document";
  const tl::Object& d = *document;
  const tl::Object* fileName = Attribute(d, tl::names::kDocumentAttributeFilename);
  const std::string name = fileName ? std::string(fileName->Str(tl::fields::kFileName)) : std::string();
  if (const tl::Object* sticker = Attribute(d, tl::names::kDocumentAttributeSticker)) {
    const std::string alt = sticker->Str(tl::fields::kAlt);
    return alt.empty() ? "sticker" : "sticker " + alt;
  }
  if (const tl::Object* audio = Attribute(d, tl::names::kDocumentAttributeAudio)) {
    const std::string length = Duration(audio->Int(tl::fields::kDuration));
    if (audio->Bool(tl::fields::kVoice) || media.Bool(tl::fields::kVoice)) return "voice " + length;
    std::string title = audio->Str(tl::fields::kTitle);
    if (title.empty()) title = name;
    return title.empty() ? "audio " + length : "audio " + Quoted(title) + " " + length;
  }
  if (Attribute(d, tl::names::kDocumentAttributeAnimated)) return "animation";
  if (const tl::Object* video = Attribute(d, tl::names::kDocumentAttributeVideo)) {
    // The video length is fractional and rounded to the nearest second: 41.6 becomes "0:42".
    const std::string length = Duration(std::llround(video->Double(tl::fields::kDuration)));
    if (video->Bool(tl::fields::kRoundMessage) || media.Bool(tl::fields::kRound)) return "video message " + length;
    return "video " + length;
  }
  const std::string size = Size(d.Long(tl::fields::kSize));
  return name.empty() ? "document " + size : "document " + Quoted(name) + " " + size;
}

}  // namespace

Entities::Entities(const tl::Object& answer) {
  Add(answer.Vec(tl::fields::kUsers));
  Add(answer.Vec(tl::fields::kChats));
}

// Entries that are not objects or that map to no peer are skipped, and a later entry for the same
// peer replaces the earlier one. The user flagged as self is also kept apart, for outgoing
// messages that name no sender.
void Entities::Add(const tl::Vector& list) {
  for (const tl::Value& v : list) {
    const tl::ObjectPtr* o = v.AsObject();
    if (!o || !*o) continue;
    const PeerRef peer = telegram::PeerOfEntity(**o);
    if (peer.kind == PeerRef::Kind::kNone) continue;
    map_[peer] = *o;
    if (peer.kind == PeerRef::Kind::kUser && (*o)->Bool(tl::fields::kSelf)) self_ = *o;
  }
}

const tl::Object* Entities::Find(const PeerRef& peer) const {
  auto it = map_.find(peer);
  return it == map_.end() ? nullptr : it->second.get();
}

const tl::Object* Entities::Self() const { return self_ ? self_.get() : selfFallback_.get(); }

std::string DescribeMedia(const tl::ObjectPtr& media) {
  if (!media) return {};
  const tl::Object& m = *media;
  const std::string_view kind = m.Name();
  if (kind == tl::names::kMessageMediaEmpty) return {};
  if (kind == tl::names::kMessageMediaPhoto) return "photo";
  if (kind == tl::names::kMessageMediaDocument) return DescribeDocument(m);
  if (kind == tl::names::kMessageMediaPoll) {
    const tl::ObjectPtr poll = m.Obj(tl::fields::kPoll);
    const tl::ObjectPtr question = poll ? poll->Obj(tl::fields::kQuestion) : nullptr;
    const std::string text = question ? std::string(question->Str(tl::fields::kText)) : std::string();
    return text.empty() ? "poll" : "poll " + Quoted(text);
  }
  if (kind == tl::names::kMessageMediaGeo || kind == tl::names::kMessageMediaGeoLive ||
      kind == tl::names::kMessageMediaVenue) {
    return "location";
  }
  if (kind == tl::names::kMessageMediaContact) return "contact";
  if (kind == tl::names::kMessageMediaWebPage) return "link preview";
  if (kind == tl::names::kMessageMediaDice) {
    const std::string emoticon = m.Str(tl::fields::kEmoticon);
    return emoticon.empty() ? "dice" : "dice " + emoticon;
  }
  if (kind == tl::names::kMessageMediaGame) return "game";
  if (kind == tl::names::kMessageMediaInvoice) return "invoice";
  if (kind == tl::names::kMessageMediaStory) return "story";
  if (kind == tl::names::kMessageMediaGiveaway || kind == tl::names::kMessageMediaGiveawayResults) return "giveaway";
  if (kind == tl::names::kMessageMediaPaidMedia) return "paid media";
  // An unknown type still gets a text, so that the attachment is not mistaken for none; the empty
  // string is kept for messages without media.
  return "unsupported media";
}

std::optional<MessageInfo> DescribeMessage(const tl::Object& message, const Entities& entities, MessageView view) {
  if (!message.Is(tl::names::kMessage)) return std::nullopt;
  MessageInfo info;
  info.id = message.Int(tl::fields::kId);
  const PeerRef dialog = PeerRef::FromPeer(message.Obj(tl::fields::kPeerId));
  const tl::Object* sender = nullptr;
  // A named sender missing from the index leaves `from` empty, with no fallback to the dialog.
  // When none is named, a channel post is credited to the channel, and in a private chat the out
  // flag picks between the own account and the other party. In a basic group nothing tells who
  // wrote it, so the sender stays unset.
  if (tl::ObjectPtr from = message.Obj(tl::fields::kFromId)) {
    const PeerRef ref = PeerRef::FromPeer(from);
    sender = entities.Find(ref);
    if (sender && ref.kind == PeerRef::Kind::kUser) info.who = UsernameOf(*sender);
  } else if (dialog.kind == PeerRef::Kind::kChannel) {
    sender = entities.Find(dialog);
  } else if (dialog.kind == PeerRef::Kind::kUser) {
    sender = message.Bool(tl::fields::kOut) ? entities.Self() : entities.Find(dialog);
  }
  if (sender) info.from = TitleOf(*sender);
  info.when = LocalTime(message.Int(tl::fields::kDate));
  info.text = message.Str(tl::fields::kMessage);
  // A reply that names another peer is skipped, because its message ID belongs to a different
  // dialog than the one shown.
  if (tl::ObjectPtr reply = message.Obj(tl::fields::kReplyTo);
      reply && reply->Is(tl::names::kMessageReplyHeader) && reply->Has(tl::fields::kReplyToMsgId) &&
      !reply->Has(tl::fields::kReplyToPeerId)) {
    const bool toThreadStart = !reply->Has(tl::fields::kReplyToTopId);
    // In a forum, a message that merely sits in a topic carries the topic's ID as its reply target
    // and no top ID. Target 7 without a top ID is therefore not reported, while target 12 with top
    // ID 7 is a real reply, to 12. When the view is a thread, a target without a top ID is dropped
    // even outside forums.
    const bool onlyInTopic = reply->Bool(tl::fields::kForumTopic) && toThreadStart;
    if (!onlyInTopic && !(view.inThread && toThreadStart)) info.replyTo = reply->Int(tl::fields::kReplyToMsgId);
  }
  info.media = DescribeMedia(message.Obj(tl::fields::kMedia));
  return info;
}

std::string MessageDialogName(const tl::Object& message, const Entities& entities) {
  const tl::Object* entity = entities.Find(PeerRef::FromPeer(message.Obj(tl::fields::kPeerId)));
  return entity ? DialogNameOf(*entity) : std::string();
}

std::string ShortenText(std::string_view text) {
  constexpr size_t kMaxWords = 20;
  std::vector<std::string_view> words;
  size_t wordStart = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    size_t n = json::Utf8SequenceLength(text, i);
    // A byte that starts no well-formed sequence belongs to a word, like any other character.
    const bool space = n != 0 && IsWhiteSpace(CodePoint(text, i, n));
    if (n == 0) n = 1;
    if (space && wordStart != std::string_view::npos) {
      words.push_back(text.substr(wordStart, i - wordStart));
      wordStart = std::string_view::npos;
      // A 21st word proves the text too long, so the rest is not scanned. wordStart is unset at
      // this point, so the push after the loop adds nothing.
      if (words.size() > kMaxWords) break;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = i;
    }
    i += n;
  }
  if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
  // Up to 20 words the text is returned unchanged, line breaks and repeated spaces included;
  // beyond that the first 20 are joined by single spaces.
  if (words.size() <= kMaxWords) return std::string(text);
  std::string out;
  for (size_t k = 0; k < kMaxWords; ++k) {
    if (k) out += ' ';
    out.append(words[k]);
  }
  out += "...";
  return out;
}

}  // namespace qp::tools
