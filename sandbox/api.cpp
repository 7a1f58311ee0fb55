/*
 * Answers Telegram API requests from fixture data, without a real server. Api::Call checks the
 * login and picks a handler by the request's name; the handler looks up the key's user and the
 * peers in the fixture, builds a TL object and encodes it into a Reply. What changes between calls
 * lives in world_: codes, pending passwords, SRP challenges, exported logins, read marks, drafts
 * and fault rules. A login by code runs SendCode, SignIn and, for an account with a password,
 * GetPassword and CheckPassword; each login path that succeeds ends in Authorize, which binds the
 * user to the key. List answers take the account's items, cut out a page and collect the peers it
 * mentions in Entities.
 */
#include "api.h"

#include "api_parts.h"

#include <algorithm>
#include <set>

#include "crypto/crypto.h"
#include "handshake.h"
#include "srp.h"
#include "wire.h"
#include "tl/names.h"

namespace qp::sandbox {
namespace {

using tl::Object;
using tl::Value;

// Encodes an object whose own name identifies it. A failure turns into an error 500 reply, so a
// handler can return the result as it is.
Reply Encoded(const Object& o) {
  auto bytes = tl::Encode(o);
  if (!bytes) return Reply::Err(500, "SANDBOX_ENCODE_FAILED");
  return Reply::Ok(std::move(*bytes));
}

// For an answer that is not a single object: a vector does not say what it holds, so the caller
// names the type, as GetUsers does with "Vector<User>".
Reply EncodedAs(Value v, const char* type) {
  auto bytes = tl::EncodeAs(v, type);
  if (!bytes) return Reply::Err(500, "SANDBOX_ENCODE_FAILED");
  return Reply::Ok(std::move(*bytes));
}

Reply BoolReply(bool b) { return Encoded(Object(b ? tl::names::kBoolTrue : tl::names::kBoolFalse)); }

std::string Text(const Object& o, std::string_view field) {
  const Bytes& b = o.Str(field);
  return std::string(b.begin(), b.end());
}

// The key under which world_ keeps a dialog's unread count and draft, for example "user:7" for the
// user with ID 7. p.kind indexes the table, so the strings must stay in the order of the enum.
// Threads append "#" and their first message's ID to this key.
std::string PeerKey(const PeerRef& p) {
  static const char* kKinds[] = {"none", "user", "chat", "channel"};
  return std::string(kKinds[p.kind]) + ":" + std::to_string(p.id);
}

// Whatever is neither a user nor a chat becomes a peerChannel, kNone included, so a caller with a
// peer that may be absent must test it first, as MessageObject does with the sender.
Object PeerObject(const PeerRef& p) {
  switch (p.kind) {
    case PeerRef::kUser: return std::move(Object(tl::names::kPeerUser).Set(tl::fields::kUserId, Value(p.id)));
    case PeerRef::kChat: return std::move(Object(tl::names::kPeerChat).Set(tl::fields::kChatId, Value(p.id)));
    default: return std::move(Object(tl::names::kPeerChannel).Set(tl::fields::kChannelId, Value(p.id)));
  }
}

// Builds the user as `viewer` sees them. A null viewer has no contacts, so the contact flags stay
// off. `self` is compared on its own and works without a viewer.
Object UserObject(const FixtureUser& u, int64_t self, const Account* viewer) {
  Object o(tl::names::kUser);
  if (u.id == self) o.Set(tl::fields::kSelf, Value(true));
  if (viewer && std::count(viewer->contacts.begin(), viewer->contacts.end(), u.id)) {
    o.Set(tl::fields::kContact, Value(true));
    o.Set(tl::fields::kMutualContact, Value(true));
  }
  // The schema ties bot and bot_info_version to the same flag bit, so the two must be set
  // together.
  if (u.bot) {
    o.Set(tl::fields::kBot, Value(true));
    o.Set(tl::fields::kBotInfoVersion, Value(int32_t{1}));
  }
  o.Set(tl::fields::kId, Value(u.id));
  o.Set(tl::fields::kAccessHash, Value(u.accessHash));
  if (u.firstName) o.Set(tl::fields::kFirstName, Value(Bytes(*u.firstName)));
  if (u.lastName) o.Set(tl::fields::kLastName, Value(Bytes(*u.lastName)));
  if (u.username) o.Set(tl::fields::kUsername, Value(Bytes(*u.username)));
  // The phone number is shown to the user themselves and to a viewer who has them as a contact;
  // anyone else gets the user without it.
  if (u.phone && (u.id == self || (viewer && std::count(viewer->contacts.begin(),
                                                        viewer->contacts.end(), u.id))))
    o.Set(tl::fields::kPhone, Value(Bytes(*u.phone)));
  return o;
}

Object ChatObject(const FixtureChat& c) {
  Object o(tl::names::kChat);
  o.Set(tl::fields::kId, Value(c.id));
  o.Set(tl::fields::kTitle, Value(Bytes(c.title)));
  o.Set(tl::fields::kPhoto, Value(Object(tl::names::kChatPhotoEmpty)));
  o.Set(tl::fields::kParticipantsCount, Value(c.participantsCount));
  // A fixed date and version keep the answer the same from run to run.
  o.Set(tl::fields::kDate, Value(int32_t{1600000000}));
  o.Set(tl::fields::kVersion, Value(int32_t{1}));
  return o;
}

Object ChannelObject(const FixtureChannel& c) {
  Object o(tl::names::kChannel);
  // Exactly one of the two flags is set, so a channel that is not a megagroup is a broadcast
  // channel. ThreadOf draws the same line when it decides whether a message is a channel post.
  o.Set(c.megagroup ? "megagroup" : "broadcast", Value(true));
  if (c.forum) o.Set(tl::fields::kForum, Value(true));
  o.Set(tl::fields::kId, Value(c.id));
  o.Set(tl::fields::kAccessHash, Value(c.accessHash));
  o.Set(tl::fields::kTitle, Value(Bytes(c.title)));
  if (c.username) o.Set(tl::fields::kUsername, Value(Bytes(*c.username)));
  o.Set(tl::fields::kPhoto, Value(Object(tl::names::kChatPhotoEmpty)));
  o.Set(tl::fields::kDate, Value(int32_t{1600000000}));
  return o;
}

// Users, chats and channels that an answer mentions, turned into its two lists.
class Entities {
 public:
  // Keeps a reference to the fixture and the bare viewer pointer, so both must outlive this
  // object. The viewer may be null, which UserObject handles.
  Entities(const Fixture& f, int64_t self, const Account* viewer)
      : f_(f), self_(self), viewer_(viewer) {}
  // Repeated peers collapse in the sets, and a kNone peer is ignored, so callers can pass a
  // message's sender without checking that it has one.
  void Add(const PeerRef& p) {
    if (p.kind == PeerRef::kUser) users_.insert(p.id);
    if (p.kind == PeerRef::kChat) chats_.insert(p.id);
    if (p.kind == PeerRef::kChannel) channels_.insert(p.id);
  }
  // Builds the list anew from the IDs, in ascending order. An ID the fixture has no user for is
  // left out, so the list can be shorter than the set. Call it after the last Add, since later
  // peers would be missing.
  Value Users() const {
    tl::Vector v;
    for (int64_t id : users_)
      if (const FixtureUser* u = f_.User(id)) v.push_back(Value(UserObject(*u, self_, viewer_)));
    return Value(std::move(v));
  }
  // Basic groups and channels share one list in Telegram's answers: the groups come first, then
  // the channels, each part by ascending ID. Unknown IDs are left out as in Users.
  Value Chats() const {
    tl::Vector v;
    for (int64_t id : chats_)
      if (const FixtureChat* c = f_.Chat(id)) v.push_back(Value(ChatObject(*c)));
    for (int64_t id : channels_)
      if (const FixtureChannel* c = f_.Channel(id)) v.push_back(Value(ChannelObject(*c)));
    return Value(std::move(v));
  }

 private:
  const Fixture& f_;
  int64_t self_;
  const Account* viewer_;
  std::set<int64_t> users_, chats_, channels_;
};

// m.media must be set, as it is dereferenced at once. The caller passes the attributes that make
// the document a video, a voice note and so on; the file name, if there is one, is appended after
// them.
Object DocumentObject(const FixtureMessage& m, std::string mime, tl::Vector attributes) {
  const FixtureMedia& media = *m.media;
  if (!media.fileName.empty()) {
    attributes.push_back(
        Value(std::move(Object(tl::names::kDocumentAttributeFilename).Set(tl::fields::kFileName, Value(Bytes(media.fileName))))));
  }
  Object d(tl::names::kDocument);
  // Media IDs come from the message ID plus a base for the kind: message 12 has document 900012,
  // photo 800012, poll 700012 or web page 600012. The ranges stay apart as long as message IDs are
  // below 100000.
  d.Set(tl::fields::kId, Value(int64_t{900000} + m.id)).Set(tl::fields::kAccessHash, Value(int64_t{77}));
  d.Set(tl::fields::kFileReference, Value(Bytes("ref"))).Set(tl::fields::kDate, Value(m.date));
  d.Set(tl::fields::kMimeType, Value(Bytes(mime))).Set(tl::fields::kSize, Value(media.size));
  d.Set(tl::fields::kDcId, Value(int32_t{2})).Set(tl::fields::kAttributes, Value(std::move(attributes)));
  return d;
}

// The TL media of a fixture message (see FixtureMedia).
Object MediaObject(const FixtureMessage& m) {
  // The caller must have checked that m.media is set. The kinds are tried one after another, and
  // each branch returns its finished media object.
  const FixtureMedia& media = *m.media;
  const std::string& k = media.kind;
  // Wraps a DocumentObject in messageMediaDocument. The branches for videos, voice notes and audio
  // then set further flags on the object it returns.
  auto document = [&](std::string mime, tl::Vector attributes) {
    Object o(tl::names::kMessageMediaDocument);
    o.Set(tl::fields::kDocument, Value(DocumentObject(m, std::move(mime), std::move(attributes))));
    return o;
  };
  auto attribute = [](std::string_view name) { return Object(name); };
  if (k == "photo") {
    Object photo(tl::names::kPhoto);
    photo.Set(tl::fields::kId, Value(int64_t{800000} + m.id)).Set(tl::fields::kAccessHash, Value(int64_t{66}));
    photo.Set(tl::fields::kFileReference, Value(Bytes("ref"))).Set(tl::fields::kDate, Value(m.date));
    photo.Set(tl::fields::kDcId, Value(int32_t{2}));
    return std::move(Object(tl::names::kMessageMediaPhoto).Set(tl::fields::kPhoto, Value(std::move(photo))));
  }
  // A round video is a video that says so twice: round_message on the attribute and round on the
  // media, where a plain video sets the video flag instead.
  if (k == "video" || k == "round") {
    Object video = attribute(tl::names::kDocumentAttributeVideo);
    if (k == "round") video.Set(tl::fields::kRoundMessage, Value(true));
    // The video attribute's duration is a double, hence the cast; the audio attribute below takes
    // the fixture's value unchanged. A value of the wrong kind would not suit the field when the
    // object is encoded.
    video.Set(tl::fields::kDuration, Value(static_cast<double>(media.duration)));
    video.Set(tl::fields::kW, Value(int32_t{640})).Set(tl::fields::kH, Value(int32_t{480}));
    Object o = document("video/mp4", {Value(std::move(video))});
    o.Set(k == "round" ? tl::fields::kRound : tl::fields::kVideo, Value(true));
    return o;
  }
  if (k == "voice" || k == "audio") {
    Object audio = attribute(tl::names::kDocumentAttributeAudio);
    if (k == "voice") audio.Set(tl::fields::kVoice, Value(true));
    audio.Set(tl::fields::kDuration, Value(media.duration));
    if (!media.title.empty()) audio.Set(tl::fields::kTitle, Value(Bytes(media.title)));
    Object o = document(k == "voice" ? "audio/ogg" : "audio/mpeg", {Value(std::move(audio))});
    // The voice flag is on both the attribute and the media; plain audio has neither and differs
    // in its MIME type too.
    if (k == "voice") o.Set(tl::fields::kVoice, Value(true));
    return o;
  }
  if (k == "document") return document("application/octet-stream", {});
  if (k == "animation") {
    Object video = attribute(tl::names::kDocumentAttributeVideo);
    video.Set(tl::fields::kDuration, Value(static_cast<double>(media.duration)));
    // The animated attribute is what sets this apart from a video: both are video/mp4 documents
    // with a video attribute, but here the media object gets no video flag.
    return document("video/mp4", {Value(attribute(tl::names::kDocumentAttributeAnimated)), Value(std::move(video))});
  }
  if (k == "sticker") {
    Object sticker = attribute(tl::names::kDocumentAttributeSticker);
    sticker.Set(tl::fields::kAlt, Value(Bytes(media.emoji)))
        .Set(tl::fields::kStickerset, Value(Object(tl::names::kInputStickerSetEmpty)));
    return document("image/webp", {Value(std::move(sticker))});
  }
  if (k == "poll") {
    Object question(tl::names::kTextWithEntities);
    question.Set(tl::fields::kText, Value(Bytes(media.question)));
    Object poll(tl::names::kPoll);
    poll.Set(tl::fields::kId, Value(int64_t{700000} + m.id)).Set(tl::fields::kQuestion, Value(std::move(question)));
    Object o(tl::names::kMessageMediaPoll);
    o.Set(tl::fields::kPoll, Value(std::move(poll))).Set(tl::fields::kResults, Value(Object(tl::names::kPollResults)));
    return o;
  }
  // Built ahead of the checks because location and venue both carry the same point; each moves it
  // into its own object, and the kinds after them leave it unused.
  Object geo(tl::names::kGeoPoint);
  geo.Set(tl::fields::kLong, Value(2.2945)).Set(tl::fields::kLat, Value(48.8584)).Set(tl::fields::kAccessHash, Value(int64_t{55}));
  if (k == "location") return std::move(Object(tl::names::kMessageMediaGeo).Set(tl::fields::kGeo, Value(std::move(geo))));
  if (k == "venue") {
    Object o(tl::names::kMessageMediaVenue);
    o.Set(tl::fields::kGeo, Value(std::move(geo))).Set(tl::fields::kTitle, Value(Bytes(media.title)));
    return o;
  }
  if (k == "contact") {
    Object o(tl::names::kMessageMediaContact);
    o.Set(tl::fields::kPhoneNumber, Value(Bytes("15550001234"))).Set(tl::fields::kFirstName, Value(Bytes("Card")));
    return o;
  }
  if (k == "webpage") {
    Object page(tl::names::kWebPage);
    page.Set(tl::fields::kId, Value(int64_t{600000} + m.id)).Set(tl::fields::kUrl, Value(Bytes("https://example.org/")));
    page.Set(tl::fields::kDisplayUrl, Value(Bytes("example.org")));
    return std::move(Object(tl::names::kMessageMediaWebPage).Set(tl::fields::kWebpage, Value(std::move(page))));
  }
  // The last branch has no test of its own: "dice" and whatever kind matched nothing above come
  // out as a dice showing 6. A new kind therefore needs its branch before this line.
  Object dice(tl::names::kMessageMediaDice);
  dice.Set(tl::fields::kValue, Value(int32_t{6})).Set(tl::fields::kEmoticon, Value(Bytes(media.emoji)));
  return dice;
}

// False for users, basic groups and channels the fixture does not know, so callers may pass a peer
// of any kind.
bool IsForum(const Fixture& f, const PeerRef& peer) {
  const FixtureChannel* c = peer.kind == PeerRef::kChannel ? f.Channel(peer.id) : nullptr;
  return c && c->forum;
}

Object MessageObject(const Fixture& f, const FixtureMessage& m) {
  // An empty message has just its ID and its dialog. The early return keeps sender, date and text
  // out of it.
  if (m.empty) {
    Object o(tl::names::kMessageEmpty);
    o.Set(tl::fields::kId, Value(m.id)).Set(tl::fields::kPeerId, Value(PeerObject(m.peer)));
    return o;
  }
  Object o(m.service ? tl::names::kMessageService : tl::names::kMessage);
  if (m.out) o.Set(tl::fields::kOut, Value(true));
  o.Set(tl::fields::kId, Value(m.id));
  // PeerObject would turn a missing sender into a peerChannel, so the field is left out instead.
  if (m.from.kind != PeerRef::kNone) o.Set(tl::fields::kFromId, Value(PeerObject(m.from)));
  o.Set(tl::fields::kPeerId, Value(PeerObject(m.peer)));
  if (m.replyTo || m.thread) {
    // As Telegram writes it: the message replied to, and the thread's first message when that
    // is another one; a forum's messages all say that they live in a topic.
    Object reply(tl::names::kMessageReplyHeader);
    if (m.thread && IsForum(f, m.peer)) reply.Set(tl::fields::kForumTopic, Value(true));
    // With thread 40: a reply to 45 gives reply_to_msg_id 45 and reply_to_top_id 40; a reply to 40
    // itself, or a message with no replyTo, gives reply_to_msg_id 40 and no top ID.
    reply.Set(tl::fields::kReplyToMsgId, Value(m.replyTo ? m.replyTo : m.thread));
    if (m.replyTo && m.thread && m.replyTo != m.thread) reply.Set(tl::fields::kReplyToTopId, Value(m.thread));
    o.Set(tl::fields::kReplyTo, Value(std::move(reply)));
  }
  o.Set(tl::fields::kDate, Value(m.date));
  // A service message carries an action in place of text and media, so media set on one in the
  // fixture does not show.
  if (m.service) {
    o.Set(tl::fields::kAction, Value(Object(tl::names::kMessageActionEmpty)));
  } else {
    o.Set(tl::fields::kMessage, Value(Bytes(m.text)));
    if (m.media) o.Set(tl::fields::kMedia, Value(MediaObject(m)));
  }
  return o;
}

// The account's messages in one dialog, newest (highest id) first.
std::vector<const FixtureMessage*> DialogMessages(const Account& a, const PeerRef& peer) {
  // The pointers lead into a.messages, so the account must outlive the result and its messages
  // must not be moved. Empty messages are included. Callers rely on the order: element 0 is the
  // dialog's top message, and MessagesPage walks from newest to oldest.
  std::vector<const FixtureMessage*> out;
  for (const auto& m : a.messages)
    if (m.peer == peer) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->id > y->id; });
  return out;
}

// The entries of one folder's dialog list in fixture order: folder 0 (the main list) holds the
// dialogs filed nowhere and the folder entries; folder N holds the dialogs filed in N.
std::vector<const FixtureDialog*> DialogList(const Account& a, int32_t folderId) {
  std::vector<const FixtureDialog*> out;
  // For a folder entry its own folderId plays no part, so it is listed under 0 alone. A dialog
  // with folderId 1 shows up for folder 1 and not in the main list.
  for (const auto& d : a.dialogs)
    if (d.folder ? folderId == 0 : d.folderId == folderId) out.push_back(&d);
  return out;
}

// Takes 4 to 32 characters, a letter first, then letters, digits or underscores: "ab_1" passes,
// "abc" is too short and "1abc" starts with a digit. The casts matter because the character
// functions are undefined for negative char values.
bool ValidUsername(const std::string& name) {
  if (name.size() < 4 || name.size() > 32) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// Compares without regard to letter case, so "NewsRoom" matches "newsroom". A user or channel
// without a username matches nothing, not even an empty name.
bool SameUsername(const std::optional<std::string>& have, const std::string& want) {
  if (!have || have->size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>((*have)[i])) !=
        std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

// Methods that work on a key that is not logged in.
bool AllowedWithoutLogin(const std::string& method) {
  // A key without a user must be able to reach each step of a login, including
  // importAuthorization, which is called on a fresh key in another data centre. A login method
  // missing here would get AUTH_KEY_UNREGISTERED from Call before its handler runs.
  static const std::set<std::string_view> kAllowed = {
      tl::names::kHelpGetConfig, tl::names::kHelpGetNearestDc, tl::names::kAuthSendCode,
      tl::names::kAuthSignIn, tl::names::kAuthSignUp, tl::names::kAuthCheckPassword,
      tl::names::kAccountGetPassword, tl::names::kAuthImportAuthorization, tl::names::kAuthLogOut,
      tl::names::kAuthResendCode, tl::names::kAuthCancelCode, tl::names::kAuthExportLoginToken,
      tl::names::kAuthImportLoginToken};
  return kAllowed.count(method) > 0;
}

}  // namespace

tl::Object Api::Config(int32_t dc) const {
  int32_t now = static_cast<int32_t>(UnixNow());
  tl::Vector options;
  for (const auto& d : world_.Dcs()) {
    // An address nobody answers at, listed before the data centre's own one.
    if (auto dead = world_.faults().Peek("dead_address_first", d.id)) {
      Object first(tl::names::kDcOption);
      // A colon in the host is taken as the mark of an IPv6 address, since IPv4 addresses and host
      // names have none.
      first.Set(tl::fields::kIpv6, Value(dead->host.find(':') != std::string::npos));
      first.Set(tl::fields::kStatic, Value(true));
      first.Set(tl::fields::kId, Value(d.id));
      first.Set(tl::fields::kIpAddress, Value(Bytes(dead->host)));
      first.Set(tl::fields::kPort, Value(dead->port));
      options.push_back(Value(std::move(first)));
    }
    Object opt(tl::names::kDcOption);
    opt.Set(tl::fields::kStatic, Value(true));
    opt.Set(tl::fields::kId, Value(d.id));
    opt.Set(tl::fields::kIpAddress, Value(Bytes(d.host)));
    opt.Set(tl::fields::kPort, Value(int32_t(d.port)));
    options.push_back(Value(std::move(opt)));
  }
  Object c(tl::names::kConfig);
  // Shorthand for the int32 fields. The value has to be an int32_t, so that it is stored as a TL
  // int and not as a long.
  auto i = [&](const char* field, int32_t v) { c.Set(field, Value(v)); };
  i("date", now);
  // The answer is dated now and expires an hour later, so a client that honours the field asks
  // again after that.
  i("expires", now + 3600);
  c.Set(tl::fields::kTestMode, Value(false));
  i("this_dc", dc);
  c.Set(tl::fields::kDcOptions, Value(std::move(options)));
  c.Set(tl::fields::kDcTxtDomainName, Value(Bytes("")));
  i("chat_size_max", 200);
  i("megagroup_size_max", 200000);
  i("forwarded_count_max", 100);
  i("online_update_period_ms", 210000);
  i("offline_blur_timeout_ms", 5000);
  i("offline_idle_timeout_ms", 30000);
  i("online_cloud_timeout_ms", 300000);
  i("notify_cloud_delay_ms", 30000);
  i("notify_default_delay_ms", 1500);
  i("push_chat_period_ms", 60000);
  i("push_chat_limit", 2);
  i("edit_time_limit", 172800);
  i("revoke_time_limit", 2147483647);
  i("revoke_pm_time_limit", 2147483647);
  i("rating_e_decay", 2419200);
  i("stickers_recent_limit", 200);
  i("channels_read_media_period", 604800);
  i("call_receive_timeout_ms", 20000);
  i("call_ring_timeout_ms", 90000);
  i("call_connect_timeout_ms", 30000);
  i("call_packet_timeout_ms", 10000);
  c.Set(tl::fields::kMeUrlPrefix, Value(Bytes("https://t.me/")));
  i("caption_length_max", 1024);
  i("message_length_max", 4096);
  i("webfile_dc_id", 4);
  return c;
}

Reply Api::Call(const CallContext& ctx, const tl::Object& q) {
  std::string m(q.Name());
  // The login check comes before the dispatch: without a login an unknown method answers 401 like
  // other methods that need one, and 501 appears only once the key has a user. User 0 means that
  // nobody is logged in.
  if (!AllowedWithoutLogin(m) && ctx.key.user == 0) return Reply::Err(401, "AUTH_KEY_UNREGISTERED");
  if (m == tl::names::kHelpGetConfig) return Encoded(Config(ctx.dc));
  if (m == tl::names::kHelpGetNearestDc) {
    Object o(tl::names::kNearestDc);
    o.Set(tl::fields::kCountry, Value(Bytes("ZZ"))).Set(tl::fields::kThisDc, Value(ctx.dc)).Set(tl::fields::kNearestDc, Value(ctx.dc));
    return Encoded(o);
  }
  if (m == tl::names::kUsersGetUsers) return GetUsers(ctx, q);
  if (m == tl::names::kAuthSendCode) return SendCode(ctx, q);
  if (m == tl::names::kAuthSignIn) return SignIn(ctx, q);
  if (m == tl::names::kAuthSignUp) return SignUp(ctx, q);
  if (m == tl::names::kAccountGetPassword) return GetPassword(ctx, q);
  if (m == tl::names::kAuthCheckPassword) return CheckPassword(ctx, q);
  if (m == tl::names::kAuthExportAuthorization) return ExportAuthorization(ctx, q);
  if (m == tl::names::kAuthImportAuthorization) return ImportAuthorization(ctx, q);
  if (m == tl::names::kAuthLogOut) return LogOut(ctx, q);
  if (m == tl::names::kAuthExportLoginToken) return ExportLoginToken(ctx, q);
  if (m == tl::names::kAuthImportLoginToken) return ImportLoginToken(ctx, q);
  if (m == tl::names::kContactsResolveUsername) return ResolveUsername(ctx, q);
  if (m == tl::names::kContactsGetContacts) return GetContacts(ctx, q);
  if (m == tl::names::kMessagesGetDialogs) return GetDialogs(ctx, q);
  if (m == tl::names::kMessagesGetHistory) return GetHistory(ctx, q);
  if (m == tl::names::kMessagesSearch) return Search(ctx, q);
  if (m == tl::names::kMessagesSearchGlobal) return SearchGlobal(ctx, q);
  if (m == tl::names::kMessagesSaveDraft) return SaveDraft(ctx, q);
  if (m == tl::names::kMessagesReadHistory) return ReadHistory(ctx, q);
  if (m == tl::names::kChannelsReadHistory) return ReadChannelHistory(ctx, q);
  if (m == tl::names::kMessagesGetReplies) return GetReplies(ctx, q);
  if (m == tl::names::kMessagesGetDiscussionMessage) return GetDiscussionMessage(ctx, q);
  if (m == tl::names::kMessagesReadDiscussion) return ReadDiscussion(ctx, q);
  if (m == tl::names::kChannelsGetForumTopics) return GetForumTopics(ctx, q);
  // Reached when no name above matched. A new handler needs its line in this chain, and an entry
  // in AllowedWithoutLogin too if it has to work before the login.
  return Reply::Err(501, "SANDBOX_METHOD_NOT_IMPLEMENTED");
}

// Makes an account's salts and SRP verifier on first use and then hands out the same ones.
// GetPassword sends the salts and CheckPassword verifies against them, so fresh salts in between
// would make a correct password fail. The lock covers the lookup and the insertion; callers use
// the reference after it is released, so an entry must stay in place once stored.
const Api::PasswordData& Api::Password(const Account& account) {
  std::lock_guard lock(mu_);
  auto it = passwords_.find(account.phone);
  if (it != passwords_.end()) return it->second;
  PasswordData d;
  d.salt1 = crypto::RandomBytes(40);
  d.salt2 = crypto::RandomBytes(16);
  // An account without a password gets the verifier of an empty one. The callers in this file test
  // account.password before they come here.
  d.v = SrpVerifier(SrpGroup{KnownDhPrime(), kDhG}, account.password.value_or(""), d.salt1, d.salt2);
  return passwords_.emplace(account.phone, std::move(d)).first->second;
}

// The last step of a login by code, password, imported authorization or QR token. It binds the
// user to this key in this data centre, which is what lets Call admit the key's later requests.
// The fixture must hold a user for the account, as the pointer is dereferenced. The account is its
// own viewer, so its phone number is shown.
tl::Object Api::Authorize(const CallContext& ctx, const Account& account) {
  world_.BindUser(ctx.dc, ctx.key.authKeyId, account.user);
  Object auth(tl::names::kAuthAuthorization);
  auth.Set(tl::fields::kUser, Value(UserObject(*world_.fixture().User(account.user), account.user, &account)));
  return auth;
}

// Answers with one entry for each input object, in the order asked. An input that resolves to
// nobody becomes a userEmpty, so the client can still match answers to requests by position;
// values that are not objects are skipped.
Reply Api::GetUsers(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const Account* viewer = f.AccountByUser(ctx.key.user);
  tl::Vector out;
  for (const Value& v : q.Vec(tl::fields::kId)) {
    const tl::ObjectPtr* in = v.AsObject();
    if (!in || !*in) continue;
    const FixtureUser* u = nullptr;
    int64_t id = 0;
    if ((*in)->Name() == tl::names::kInputUserSelf) {
      id = ctx.key.user;
      u = f.User(id);
    } else if ((*in)->Name() == tl::names::kInputUser) {
      id = (*in)->Long(tl::fields::kUserId);
      u = f.User(id);
      // A wrong access hash counts as an unknown user, and the answer is a userEmpty with the ID
      // that was asked for. The key's own user is exempt, so a client can name itself by ID with
      // any hash.
      if (u && u->accessHash != (*in)->Long(tl::fields::kAccessHash) && id != ctx.key.user) u = nullptr;
    }
    if (u) {
      out.push_back(Value(UserObject(*u, ctx.key.user, viewer)));
    } else {
      out.push_back(Value(std::move(Object(tl::names::kUserEmpty).Set(tl::fields::kId, Value(id)))));
    }
  }
  return EncodedAs(Value(std::move(out)), "Vector<User>");
}

Reply Api::SendCode(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  std::string phone = Text(q, tl::fields::kPhoneNumber);
  if (q.Int(tl::fields::kApiId) <= 0 || q.Str(tl::fields::kApiHash).empty()) return Reply::Err(400, "API_ID_INVALID");
  // Refusals are looked up before the number is examined, so the fixture can give any phone text
  // its own error, even one without digits.
  if (const Refusal* r = f.RefusalByPhone(phone)) return Reply::Err(r->code, r->message);
  std::string digits = PhoneDigits(phone);
  if (digits.empty()) return Reply::Err(400, "PHONE_NUMBER_INVALID");
  const Account* account = f.AccountByPhone(phone);
  // From the check below on, exactly one of the two pointers is set: the account, or the entry for
  // a number that has a code but no account. The choices between account and none rely on that.
  const NoAccount* none = account ? nullptr : f.NoAccountByPhone(phone);
  if (!account && !none) return Reply::Err(400, "PHONE_NUMBER_INVALID");
  // An account's data centre decides; a number without an account may name one, and 0 there means
  // the centre that was asked. An account at home in 2 that asks centre 4 gets PHONE_MIGRATE_2,
  // and the client must repeat the call there.
  int32_t home = account ? account->dc : (none->dc ? none->dc : ctx.dc);
  if (home != ctx.dc) return Reply::Err(303, "PHONE_MIGRATE_" + std::to_string(home));
  // Such an account logs in with no code at all. A password still comes first: the key is marked
  // as waiting for it, and GetPassword and CheckPassword finish the login.
  if (account && account->sentCodeSuccess) {
    if (account->password) {
      world_.SetPasswordPending(ctx.dc, ctx.key.authKeyId, account->phone);
      return Reply::Err(401, "SESSION_PASSWORD_NEEDED");
    }
    Object ok(tl::names::kAuthSentCodeSuccess);
    ok.Set(tl::fields::kAuthorization, Value(Authorize(ctx, *account)));
    return Encoded(ok);
  }
  const std::string& code = account ? account->code : none->code;
  // Ties the number, the code and this data centre to the hash that the client sends back in
  // SignIn. The number is stored as digits, so SignIn can compare it whatever spaces or plus sign
  // the client used.
  std::string hash = world_.IssueCode(ctx.dc, digits, code);
  Object sent(tl::names::kAuthSentCode);
  sent.Set(tl::fields::kType, Value(std::move(Object(tl::names::kAuthSentCodeTypeSms).Set(tl::fields::kLength, Value(int32_t(code.size()))))));
  sent.Set(tl::fields::kPhoneCodeHash, Value(Bytes(hash)));
  return Encoded(sent);
}

// Finishes the login that SendCode began. The checks run in a fixed order, hash, empty code,
// expired code, wrong code, so a request with several mistakes gets the error of the first one.
Reply Api::SignIn(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  std::string digits = PhoneDigits(Text(q, tl::fields::kPhoneNumber));
  auto pending = world_.FindCode(Text(q, tl::fields::kPhoneCodeHash));
  // The hash holds for the number and the data centre it was issued for: one issued in centre 2 is
  // refused in centre 4, and so is one sent with another phone number.
  if (!pending || pending->phone != digits || pending->dc != ctx.dc)
    return Reply::Err(400, "PHONE_CODE_HASH_INVALID");
  if (!q.Has(tl::fields::kPhoneCode) || q.Str(tl::fields::kPhoneCode).empty()) return Reply::Err(400, "PHONE_CODE_EMPTY");
  const Account* account = f.AccountByPhone(digits);
  if (account && account->codeExpired) return Reply::Err(400, "PHONE_CODE_EXPIRED");
  if (Text(q, tl::fields::kPhoneCode) != pending->code) return Reply::Err(400, "PHONE_CODE_INVALID");
  // The code was right but the number has no account, so the client is told to sign up; that
  // request then ends in SignUp's refusal.
  if (!account) return Encoded(Object(tl::names::kAuthAuthorizationSignUpRequired));
  // With a password set the right code is not enough. The phone number noted for this key is what
  // GetPassword and CheckPassword later use to find the account, as the key has no user yet.
  if (account->password) {
    world_.SetPasswordPending(ctx.dc, ctx.key.authKeyId, account->phone);
    return Reply::Err(401, "SESSION_PASSWORD_NEEDED");
  }
  return Encoded(Authorize(ctx, *account));
}

Reply Api::SignUp(const CallContext&, const tl::Object&) {
  // The sandbox creates no accounts; the request log keeps the attempt.
  return Reply::Err(400, "SANDBOX_SIGN_UP_DISABLED");
}

Reply Api::GetPassword(const CallContext& ctx, const tl::Object&) {
  const Fixture& f = world_.fixture();
  const Account* account = nullptr;
  // A logged-in key asks about its own account. A key halfway through a login has no user, so the
  // account comes from the phone number that the code or QR step left for it. With neither, the
  // answer is the same 401 that Call gives.
  if (ctx.key.user) {
    account = f.AccountByUser(ctx.key.user);
  } else if (auto phone = world_.PasswordPending(ctx.dc, ctx.key.authKeyId)) {
    account = f.AccountByPhone(*phone);
  }
  if (!account) return Reply::Err(401, "AUTH_KEY_UNREGISTERED");
  SrpGroup group{KnownDhPrime(), kDhG};
  auto algo = [&](const Bytes& salt1, const Bytes& salt2) {
    Object a(tl::names::kPasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow);
    a.Set(tl::fields::kSalt1, Value(salt1)).Set(tl::fields::kSalt2, Value(salt2)).Set(tl::fields::kG, Value(group.g)).Set(tl::fields::kP, Value(group.p));
    return a;
  };
  Object pw(tl::names::kAccountPassword);
  if (account->password) {
    const PasswordData& d = Password(*account);
    // Each request gets a new server secret b and public value B, stored with the phone number
    // under srp_id. CheckPassword needs these same values back, since the client's proof is
    // computed from this B.
    Bytes b = crypto::RandomBytes(256);
    Bytes B = SrpServerB(group, d.v, b);
    int64_t srpId = world_.AddSrp(SrpChallenge{account->phone, b, B});
    pw.Set(tl::fields::kHasPassword, Value(true));
    pw.Set(tl::fields::kCurrentAlgo, Value(algo(d.salt1, d.salt2)));
    pw.Set(tl::fields::kSrpB, Value(B));
    pw.Set(tl::fields::kSrpId, Value(srpId));
    if (!account->hint.empty()) pw.Set(tl::fields::kHint, Value(Bytes(account->hint)));
  }
  // The algorithms for setting a new password are sent whether or not the account has one. Their
  // salts are made afresh for each answer and are not the stored ones that current_algo names.
  pw.Set(tl::fields::kNewAlgo, Value(algo(crypto::RandomBytes(8), crypto::RandomBytes(16))));
  pw.Set(tl::fields::kNewSecureAlgo, Value(std::move(Object(tl::names::kSecurePasswordKdfAlgoPBKDF2HMACSHA512iter100000)
                                                .Set(tl::fields::kSalt, Value(crypto::RandomBytes(8))))));
  pw.Set(tl::fields::kSecureRandom, Value(crypto::RandomBytes(32)));
  return Encoded(pw);
}

// Checks the client's SRP proof; the password itself is not sent. The srp_id leads to the
// challenge that GetPassword stored, the challenge's phone number to the account, and a matching
// proof ends in Authorize.
Reply Api::CheckPassword(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  tl::ObjectPtr in = q.Obj(tl::fields::kPassword);
  if (!in) return Reply::Err(400, "PASSWORD_HASH_INVALID");
  if (in->Name() == tl::names::kInputCheckPasswordEmpty) {
    // Only an account without a password could pass; logins never get here without one.
    return Reply::Err(400, "PASSWORD_HASH_INVALID");
  }
  auto challenge = world_.TakeSrp(in->Long(tl::fields::kSrpId));
  if (!challenge) return Reply::Err(400, "SRP_ID_INVALID");
  const Account* account = f.AccountByPhone(challenge->phone);
  if (!account || !account->password) return Reply::Err(400, "SRP_ID_INVALID");
  auto pending = world_.PasswordPending(ctx.dc, ctx.key.authKeyId);
  // The challenge must be for this key's own account: either the key is logged in as its user, or
  // its login is waiting for the password of that same phone number. An srp_id obtained for
  // another account is refused.
  if (ctx.key.user != account->user && (!pending || *pending != account->phone))
    return Reply::Err(400, "SRP_ID_INVALID");
  const PasswordData& d = Password(*account);
  // Uses the b and B from the stored challenge and the salts GetPassword sent. Only the proof M1
  // and the client's value A come from the request.
  if (!SrpCheckM1(SrpGroup{KnownDhPrime(), kDhG}, d.v, challenge->b, challenge->B, d.salt1, d.salt2,
                  in->Str(tl::fields::kA), in->Str(tl::fields::kM1)))
    return Reply::Err(400, "PASSWORD_HASH_INVALID");
  return Encoded(Authorize(ctx, *account));
}

Reply Api::ExportAuthorization(const CallContext& ctx, const tl::Object& q) {
  int32_t to = q.Int(tl::fields::kDcId);
  // The target must be another known data centre: exporting from 2 to 2 is refused, as is a number
  // the sandbox does not have.
  if (to == ctx.dc || !world_.HasDc(to)) return Reply::Err(400, "DC_ID_INVALID");
  auto [id, bytes] = world_.ExportAuth(ctx.key.user, to);
  Object o(tl::names::kAuthExportedAuthorization);
  o.Set(tl::fields::kId, Value(id)).Set(tl::fields::kBytes, Value(bytes));
  return Encoded(o);
}

Reply Api::ImportAuthorization(const CallContext& ctx, const tl::Object& q) {
  auto e = world_.TakeExport(q.Long(tl::fields::kId), q.Str(tl::fields::kBytes));
  // An authorization is good only in the data centre it was exported for: one made in 2 for 4 can
  // be imported on a key in 4 and nowhere else.
  if (!e || e->dc != ctx.dc) return Reply::Err(400, "AUTH_BYTES_INVALID");
  const Account* account = world_.fixture().AccountByUser(e->user);
  if (!account) return Reply::Err(400, "AUTH_BYTES_INVALID");
  return Encoded(Authorize(ctx, *account));
}

// Serves the QR login, which the client polls. After a scan has been accepted the call yields the
// login itself, or sends the client to the account's data centre; until then each call answers
// with a token to show as a QR code.
Reply Api::ExportLoginToken(const CallContext& ctx, const tl::Object& q) {
  if (q.Int(tl::fields::kApiId) <= 0 || q.Str(tl::fields::kApiHash).empty()) return Reply::Err(400, "API_ID_INVALID");
  QrLogins& qr = world_.qr();
  // A client that takes no updates learns of the scan here.
  qr.Scan(ctx.dc, ctx.key.authKeyId);
  if (qr.TakeAccepted(ctx.dc, ctx.key.authKeyId)) {
    const Account* account = world_.fixture().AccountByPhone(qr.setting()->phone);
    // A login has to finish in the account's own data centre. For an account in 4 polled from 2,
    // the answer names 4 and carries a token meant for ImportLoginToken there, instead of logging
    // this key in.
    if (account->dc != ctx.dc) {
      QrLogins::Token t = qr.AddImport(account->user, account->dc);
      Object o(tl::names::kAuthLoginTokenMigrateTo);
      o.Set(tl::fields::kDcId, Value(account->dc)).Set(tl::fields::kToken, Value(t.token));
      return Encoded(o);
    }
    return QrLoggedIn(ctx, *account);
  }
  QrLogins::Token t = qr.Export(ctx.dc, ctx.key.authKeyId);
  // The fault rule replaces the token in the answer with random bytes; its `messages` number
  // serves as the length here. Just this local copy changes, so the client gets a token other than
  // the one Export returned.
  if (auto rule = world_.faults().Take("long_login_token", ctx.dc, tl::names::kAuthExportLoginToken)) {
    t.token = crypto::RandomBytes(static_cast<size_t>(rule->messages));
  }
  Object o(tl::names::kAuthLoginToken);
  o.Set(tl::fields::kExpires, Value(t.expires)).Set(tl::fields::kToken, Value(t.token));
  return Encoded(o);
}

// Finishes in the account's data centre the login that ExportLoginToken moved there. An invalid,
// expired or already used token has an error of its own; a good one goes through the same password
// check as a login that needed no move.
Reply Api::ImportLoginToken(const CallContext& ctx, const tl::Object& q) {
  auto [outcome, user] = world_.qr().TakeImport(q.Str(tl::fields::kToken), ctx.dc);
  switch (outcome) {
    case QrLogins::Import::kInvalid:
      return Reply::Err(400, "AUTH_TOKEN_INVALID");
    case QrLogins::Import::kExpired:
      return Reply::Err(400, "AUTH_TOKEN_EXPIRED");
    case QrLogins::Import::kUsed:
      return Reply::Err(400, "AUTH_TOKEN_ALREADY_ACCEPTED");
    case QrLogins::Import::kOk:
      break;
  }
  const Account* account = world_.fixture().AccountByUser(user);
  if (!account) return Reply::Err(400, "AUTH_TOKEN_INVALID");
  return QrLoggedIn(ctx, *account);
}

// The common end of both QR paths. An account with a password has to go through GetPassword and
// CheckPassword first, as after a code, so no user is bound to the key yet.
Reply Api::QrLoggedIn(const CallContext& ctx, const Account& account) {
  if (account.password) {
    world_.SetPasswordPending(ctx.dc, ctx.key.authKeyId, account.phone);
    return Reply::Err(401, "SESSION_PASSWORD_NEEDED");
  }
  Object o(tl::names::kAuthLoginTokenSuccess);
  o.Set(tl::fields::kAuthorization, Value(Authorize(ctx, account)));
  return Encoded(o);
}

Reply Api::LogOut(const CallContext& ctx, const tl::Object&) {
  // User 0 is how a key without a login looks to Call, so later requests that need one get
  // AUTH_KEY_UNREGISTERED. The method is allowed without a login, and calling it again does no
  // more than bind 0 once more.
  world_.BindUser(ctx.dc, ctx.key.authKeyId, 0);
  return Encoded(Object(tl::names::kAuthLoggedOut));
}

Reply Api::ResolveUsername(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  std::string name = Text(q, tl::fields::kUsername);
  // A malformed name and a well-formed one that nobody has give different errors, so the format is
  // checked before the search.
  if (!ValidUsername(name)) return Reply::Err(400, "USERNAME_INVALID");
  const Account* viewer = f.AccountByUser(ctx.key.user);
  Entities entities(f, ctx.key.user, viewer);
  PeerRef peer;
  // Neither loop stops at a match, so the last one counts, and a channel wins over a user of the
  // same name.
  for (const auto& u : f.users)
    if (SameUsername(u.username, name)) peer = {PeerRef::kUser, u.id};
  for (const auto& c : f.channels)
    if (SameUsername(c.username, name)) peer = {PeerRef::kChannel, c.id};
  if (peer.kind == PeerRef::kNone) return Reply::Err(400, "USERNAME_NOT_OCCUPIED");
  entities.Add(peer);
  Object o(tl::names::kContactsResolvedPeer);
  o.Set(tl::fields::kPeer, Value(PeerObject(peer))).Set(tl::fields::kChats, entities.Chats()).Set(tl::fields::kUsers, entities.Users());
  return Encoded(o);
}

Reply Api::GetContacts(const CallContext& ctx, const tl::Object&) {
  if (NotModified(ctx, tl::names::kContactsGetContacts)) return Encoded(Object(tl::names::kContactsContactsNotModified));
  const Fixture& f = world_.fixture();
  const Account* viewer = f.AccountByUser(ctx.key.user);
  Entities entities(f, ctx.key.user, viewer);
  tl::Vector contacts;
  if (viewer) {
    // Every contact is given as mutual, in line with the flags UserObject sets. An ID the fixture
    // has no user for still appears among the contacts, but Entities leaves it out of the users.
    for (int64_t id : viewer->contacts) {
      Object c(tl::names::kContact);
      c.Set(tl::fields::kUserId, Value(id)).Set(tl::fields::kMutual, Value(true));
      contacts.push_back(Value(std::move(c)));
      entities.Add({PeerRef::kUser, id});
    }
  }
  Object o(tl::names::kContactsContacts);
  o.Set(tl::fields::kContacts, Value(std::move(contacts))).Set(tl::fields::kSavedCount, Value(int32_t{0})).Set(tl::fields::kUsers, entities.Users());
  return Encoded(o);
}

namespace {

// The peer an InputPeer (or InputChannel) names, from the viewer's side; kind kNone when it
// names nothing known or carries an access hash other than the fixture's.
PeerRef PeerOf(const Fixture& f, const tl::Object& in, int64_t self) {
  std::string_view n = in.Name();
  if (n == tl::names::kInputPeerSelf) return PeerRef{PeerRef::kUser, self};
  if (n == tl::names::kInputPeerUser) {
    const FixtureUser* u = f.User(in.Long(tl::fields::kUserId));
    // An unknown user and a wrong access hash look the same to the caller: both give kNone, from
    // which Target makes a peer that is not ok. inputPeerSelf above needs no hash.
    if (!u || u->accessHash != in.Long(tl::fields::kAccessHash)) return {};
    return PeerRef{PeerRef::kUser, u->id};
  }
  if (n == tl::names::kInputPeerChat) {
    // Basic groups have no access hash in Telegram, so it is enough that the fixture knows the
    // chat.
    if (!f.Chat(in.Long(tl::fields::kChatId))) return {};
    return PeerRef{PeerRef::kChat, in.Long(tl::fields::kChatId)};
  }
  // Both kinds carry the same two fields. Accepting inputChannel here lets the channels methods
  // use TargetOf with their `channel` field.
  if (n == tl::names::kInputPeerChannel || n == tl::names::kInputChannel) {
    const FixtureChannel* c = f.Channel(in.Long(tl::fields::kChannelId));
    if (!c || c->accessHash != in.Long(tl::fields::kAccessHash)) return {};
    return PeerRef{PeerRef::kChannel, c->id};
  }
  return {};
}

// The logged-in account and the peer in the request's `field`, access hash checked.
struct Target {
  const Account* account = nullptr;
  PeerRef peer;
  // The account is null when the key's user has none in the fixture, and the peer stays kNone when
  // it cannot be resolved. Handlers dereference `account`, so they must check this first.
  bool ok() const { return account && peer.kind != PeerRef::kNone; }
};

// Leaves the choice of error to the caller, because it differs by method: PEER_ID_INVALID for a
// peer, CHANNEL_INVALID for a channel. A request without the field keeps the peer at kNone.
Target TargetOf(const Fixture& f, const CallContext& ctx, const tl::Object& q, std::string_view field) {
  Target t;
  t.account = f.AccountByUser(ctx.key.user);
  if (tl::ObjectPtr in = q.Obj(field)) t.peer = PeerOf(f, *in, ctx.key.user);
  return t;
}

int32_t PageSize(const Fixture& f, int32_t limit) {
  // A limit of 0 or less means the default size, and the fixture's maxPage caps both. With maxPage
  // 50, a limit of 500 gives 50 and one of 20 gives 20.
  return std::min(limit <= 0 ? kDefaultPageSize : limit, f.maxPage);
}

// The peer that an offset_peer names, by its ID alone (paging passes the access hash as 0);
// kNone for inputPeerEmpty and other kinds.
PeerRef OffsetPeerOf(const tl::Object& in, int64_t self) {
  // Unlike PeerOf this looks nothing up, so the result may name a peer the fixture does not know.
  // DialogsPageStart then finds no such dialog and falls back to the date and ID.
  std::string_view n = in.Name();
  if (n == tl::names::kInputPeerSelf) return {PeerRef::kUser, self};
  if (n == tl::names::kInputPeerUser) return {PeerRef::kUser, in.Long(tl::fields::kUserId)};
  if (n == tl::names::kInputPeerChat) return {PeerRef::kChat, in.Long(tl::fields::kChatId)};
  if (n == tl::names::kInputPeerChannel) return {PeerRef::kChannel, in.Long(tl::fields::kChannelId)};
  return {};
}

// Where a messages.getDialogs page starts in `list`: after the dialog of the offset peer
// (named by its ID alone), or, when no dialog has that peer, after every dialog whose top
// message is not older than the offset date/id; pinned dialogs skipped on request.
size_t DialogsPageStart(const Account& a, const std::vector<const FixtureDialog*>& list,
                        const tl::Object& q, int64_t self) {
  size_t start = 0;
  PeerRef offsetPeer;
  if (tl::ObjectPtr in = q.Obj(tl::fields::kOffsetPeer)) offsetPeer = OffsetPeerOf(*in, self);
  int32_t offsetDate = q.Int(tl::fields::kOffsetDate), offsetId = q.Int(tl::fields::kOffsetId);
  auto peerAt = std::find_if(list.begin(), list.end(), [&](const FixtureDialog* d) {
    // Without the kNone test an absent offset peer could match a dialog whose own peer is unset.
    return offsetPeer.kind != PeerRef::kNone && d->peer == offsetPeer;
  });
  if (peerAt != list.end()) {
    // The page starts behind the offset dialog: found at index 4, it gives start 5. If it was the
    // last one, start equals the list's size and the page is empty.
    start = static_cast<size_t>(peerAt - list.begin()) + 1;
  } else if (offsetDate > 0 || offsetId > 0) {
    while (start < list.size()) {
      auto msgs = DialogMessages(a, list[start]->peer);
      // Stops at the first dialog that comes after the offset. With offset date 1000 and ID 50, a
      // top message 50 of date 1000 is passed over, while message 49 of that date or one dated 999
      // starts the page. A dialog without messages stops the search as well.
      if (msgs.empty() || msgs[0]->date < offsetDate ||
          (msgs[0]->date == offsetDate && msgs[0]->id < offsetId))
        break;
      ++start;
    }
  }
  // Skips the run of pinned dialogs at the start position, which relies on the fixture listing the
  // pinned ones first.
  if (q.Bool(tl::fields::kExcludePinned))
    while (start < list.size() && list[start]->pinned) ++start;
  return start;
}

}  // namespace

// Tells whether a fault rule wants this method, in this data centre, to answer "not modified". The
// handlers for dialogs, history and contacts ask it before they build the full answer.
bool Api::NotModified(const CallContext& ctx, std::string_view method) {
  return world_.faults().Take("not_modified", ctx.dc, method).has_value();
}

// Lists one folder's dialogs page by page. Each dialog brings along its top message, and Entities
// gathers the peers and the senders of those messages, so the client can resolve whatever the page
// mentions.
Reply Api::GetDialogs(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const Account* a = f.AccountByUser(ctx.key.user);
  if (!a) return Reply::Err(400, "SANDBOX_NO_ACCOUNT");
  std::vector<const FixtureDialog*> list = DialogList(*a, q.Int(tl::fields::kFolderId));
  if (NotModified(ctx, tl::names::kMessagesGetDialogs)) {
    Object o(tl::names::kMessagesDialogsNotModified);
    o.Set(tl::fields::kCount, Value(static_cast<int32_t>(list.size())));
    return Encoded(o);
  }
  Entities entities(f, ctx.key.user, a);
  // The account's own user is in each full answer, even when no dialog on the page refers to it.
  entities.Add({PeerRef::kUser, ctx.key.user});

  const size_t start = DialogsPageStart(*a, list, q, ctx.key.user);
  size_t end = std::min(list.size(), start + PageSize(f, q.Int(tl::fields::kLimit)));

  tl::Vector dialogs, messages;
  for (size_t i = start; i < end; ++i) {
    const FixtureDialog& d = *list[i];
    auto msgs = DialogMessages(*a, d.peer);
    // The dialog's ID for its top message is set even when topMessageMissing keeps the message
    // itself out of the list below. 0 stands for a dialog with no messages.
    int32_t top = msgs.empty() ? 0 : msgs[0]->id;
    dialogs.push_back(Value(d.folder ? FolderObject(*a, d, top) : DialogObject(*a, d, top)));
    entities.Add(d.peer);
    if (!msgs.empty() && !d.topMessageMissing) {
      messages.push_back(Value(MessageObject(f, *msgs[0])));
      entities.Add(msgs[0]->from);
    }
  }
  // Only a page that covers the complete list may be messages.dialogs, which tells the client
  // there is no more. With 30 dialogs a first page of 20 is a slice with count 30, and so is the
  // empty page after the last one. An empty list counts as whole.
  bool whole = start == 0 && end == list.size();
  Object res(whole ? tl::names::kMessagesDialogs : tl::names::kMessagesDialogsSlice);
  if (!whole) res.Set(tl::fields::kCount, Value(static_cast<int32_t>(list.size())));
  res.Set(tl::fields::kDialogs, Value(std::move(dialogs)))
      .Set(tl::fields::kMessages, Value(std::move(messages)))
      .Set(tl::fields::kChats, entities.Chats())
      .Set(tl::fields::kUsers, entities.Users());
  return Encoded(res);
}

// Sums up the dialogs filed in the folder, so d.folder must be set. Unread counts of 2, 0 and 5
// give 2 unread peers and 7 unread messages. Nothing is treated as muted, hence the zeros in the
// muted fields.
tl::Object Api::FolderObject(const Account& a, const FixtureDialog& d, int32_t top) {
  int32_t peers = 0, unread = 0;
  for (const FixtureDialog* in : DialogList(a, d.folder->id)) {
    // Asks world_ for each dialog's count, under the same key as DialogObject, so a dialog that
    // has been read weighs the same in the folder entry as in its own.
    int32_t n = world_.Unread(a.user, PeerKey(in->peer), in->unreadCount);
    if (n > 0) ++peers;
    unread += n;
  }
  Object folder(tl::names::kFolder);
  folder.Set(tl::fields::kId, Value(d.folder->id)).Set(tl::fields::kTitle, Value(Bytes(d.folder->title)));
  Object o(tl::names::kDialogFolder);
  if (d.pinned) o.Set(tl::fields::kPinned, Value(true));
  o.Set(tl::fields::kFolder, Value(std::move(folder)));
  o.Set(tl::fields::kPeer, Value(PeerObject(d.peer)));
  o.Set(tl::fields::kTopMessage, Value(top));
  o.Set(tl::fields::kUnreadMutedPeersCount, Value(int32_t{0}));
  o.Set(tl::fields::kUnreadUnmutedPeersCount, Value(peers));
  o.Set(tl::fields::kUnreadMutedMessagesCount, Value(int32_t{0}));
  o.Set(tl::fields::kUnreadUnmutedMessagesCount, Value(unread));
  return o;
}

tl::Object Api::DialogObject(const Account& a, const FixtureDialog& d, int32_t top) {
  Object o(tl::names::kDialog);
  if (d.pinned) o.Set(tl::fields::kPinned, Value(true));
  if (d.unreadMark) o.Set(tl::fields::kUnreadMark, Value(true));
  o.Set(tl::fields::kPeer, Value(PeerObject(d.peer)));
  o.Set(tl::fields::kTopMessage, Value(top));
  o.Set(tl::fields::kReadInboxMaxId, Value(int32_t{0}));
  o.Set(tl::fields::kReadOutboxMaxId, Value(int32_t{0}));
  // The key must be the one that Api::MarkRead uses, and the fixture's count goes along with it in
  // both places. Under another key a read dialog would keep its old count here.
  o.Set(tl::fields::kUnreadCount, Value(world_.Unread(a.user, PeerKey(d.peer), d.unreadCount)));
  o.Set(tl::fields::kUnreadMentionsCount, Value(int32_t{0}));
  o.Set(tl::fields::kUnreadReactionsCount, Value(int32_t{0}));
  o.Set(tl::fields::kNotifySettings, Value(Object(tl::names::kPeerNotifySettings)));
  // Looks up the dialog's own key. A thread's draft is saved under a key with "#" and a message ID
  // and therefore does not appear here. The date is the time of this answer, not of the saving.
  if (auto draft = world_.Draft(a.user, PeerKey(d.peer))) {
    Object dm(tl::names::kDraftMessage);
    dm.Set(tl::fields::kMessage, Value(Bytes(*draft))).Set(tl::fields::kDate, Value(static_cast<int32_t>(UnixNow())));
    o.Set(tl::fields::kDraft, Value(std::move(dm)));
  }
  if (d.folderId) o.Set(tl::fields::kFolderId, Value(d.folderId));
  return o;
}

Reply Api::GetHistory(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  Target t = TargetOf(f, ctx, q, tl::fields::kPeer);
  if (!t.ok()) return Reply::Err(400, "PEER_ID_INVALID");
  const Account* a = t.account;
  const PeerRef* peer = &t.peer;
  auto msgs = DialogMessages(*a, *peer);
  if (NotModified(ctx, tl::names::kMessagesGetHistory)) {
    Object o(tl::names::kMessagesMessagesNotModified);
    // The count covers the dialog's whole history, before the max_id and min_id bounds that
    // MessagesPage would apply.
    o.Set(tl::fields::kCount, Value(static_cast<int32_t>(msgs.size())));
    return Encoded(o);
  }
  return MessagesPage(ctx, q, *a, *peer, std::move(msgs), tl::names::kMessagesGetHistory);
}

// Cuts one page out of a list of messages for GetHistory and GetReplies. `msgs` must be sorted
// newest first, and it is taken by value because messages outside the bounds are erased from it.
// `also` is one more peer for the entity lists; `method` is the name that fault rules are matched
// against.
Reply Api::MessagesPage(const CallContext& ctx, const tl::Object& q, const Account& account, const PeerRef& peer,
                        std::vector<const FixtureMessage*> msgs, std::string_view method, const PeerRef& also) {
  const Fixture& f = world_.fixture();
  const Account* a = &account;
  // max_id and min_id bound the history itself; offset_id/offset_date pick where the page starts.
  int32_t maxId = q.Int(tl::fields::kMaxId), minId = q.Int(tl::fields::kMinId);
  // Both bounds are exclusive, and 0 switches one off: max_id 10 with min_id 5 leaves messages 6
  // to 9. The erased ones are missing from the count in the answer too, and a page that holds all
  // the rest counts as whole.
  std::erase_if(msgs, [&](const FixtureMessage* m) {
    return (maxId > 0 && m->id >= maxId) || (minId > 0 && m->id <= minId);
  });
  int32_t offsetId = q.Int(tl::fields::kOffsetId), offsetDate = q.Int(tl::fields::kOffsetDate);
  size_t start = 0;
  // Moves past the messages at or after the offset, so the page begins with the first older one:
  // for IDs 9, 8, 7, 6 and offset_id 8 it stops at index 2, message 7. With both offsets given, a
  // message must be older than each of them.
  while (start < msgs.size() && ((offsetId > 0 && msgs[start]->id >= offsetId) ||
                                 (offsetDate > 0 && msgs[start]->date >= offsetDate)))
    ++start;
  int64_t add = q.Int(tl::fields::kAddOffset);
  // A negative add_offset moves the page towards newer messages: from index 2, -1 gives index 1,
  // so the offset message itself is included. The sum is made in 64 bits, where two values of this
  // size cannot overflow, and is clamped to the list before it becomes a size_t.
  start = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(start) + add, 0,
                                                  static_cast<int64_t>(msgs.size())));
  size_t end = std::min(msgs.size(), start + PageSize(f, q.Int(tl::fields::kLimit)));
  Entities entities(f, ctx.key.user, a);
  entities.Add(peer);
  entities.Add(also);
  tl::Vector out;
  for (size_t i = start; i < end; ++i) {
    out.push_back(Value(MessageObject(f, *msgs[i])));
    // An empty message is written without its sender, so there is no peer to list for it.
    if (!msgs[i]->empty) entities.Add(msgs[i]->from);
  }
  // The fault rule sets how many messages the answer holds by repeating the page's first one. The
  // page's bounds are left alone, so the count and the choice of slice or whole below still
  // describe the real list.
  if (auto huge = world_.faults().Take("huge_history", ctx.dc, method); huge && !out.empty()) {
    out.resize(static_cast<size_t>(huge->messages), out.front());
  }
  // Matters for users and basic groups: a whole list needs no count and a slice must give one. A
  // channel's answer is channelMessages with a count either way, even when it is complete.
  bool whole = start == 0 && end == msgs.size();
  std::string_view kind = peer.kind == PeerRef::kChannel ? tl::names::kMessagesChannelMessages
                     : whole                         ? tl::names::kMessagesMessages
                                                     : tl::names::kMessagesMessagesSlice;
  Object res(kind);
  if (peer.kind == PeerRef::kChannel) {
    res.Set(tl::fields::kPts, Value(int32_t{1})).Set(tl::fields::kCount, Value(static_cast<int32_t>(msgs.size())));
    res.Set(tl::fields::kTopics, Value(tl::Vector{}));
  } else if (!whole) {
    res.Set(tl::fields::kCount, Value(static_cast<int32_t>(msgs.size())));
  }
  res.Set(tl::fields::kMessages, Value(std::move(out))).Set(tl::fields::kChats, entities.Chats()).Set(tl::fields::kUsers, entities.Users());
  return Encoded(res);
}

Reply Api::SaveDraft(const CallContext& ctx, const tl::Object& q) {
  Target t = TargetOf(world_.fixture(), ctx, q, tl::fields::kPeer);
  if (!t.ok()) return Reply::Err(400, "PEER_ID_INVALID");
  // A thread's draft is its own; the dialog's draft stays as it was.
  std::string key = PeerKey(t.peer);
  // A draft for thread 40 in channel 9 gets the key "channel:9#40", the form ThreadKey also
  // produces.
  if (tl::ObjectPtr reply = q.Obj(tl::fields::kReplyTo); reply && reply->Has(tl::fields::kTopMsgId)) {
    key += "#" + std::to_string(reply->Int(tl::fields::kTopMsgId));
  }
  world_.SetDraft(t.account->user, key, Text(q, tl::fields::kMessage));
  // The fixture decides what is answered, but the draft has been stored by then, so even a false
  // reply leaves it in place.
  return BoolReply(t.account->saveDraftResult);
}

// Marks the peer's dialog as read and returns the number world_ reports for it, or 0 when the
// account has no such dialog. Folder entries are passed over: they carry a peer too, but stand for
// the whole folder.
int32_t Api::MarkRead(const Account& account, const PeerRef& peer) {
  int32_t unread = 0;
  for (const auto& d : account.dialogs)
    if (!d.folder && d.peer == peer) unread = world_.MarkRead(account.user, PeerKey(d.peer), d.unreadCount);
  return unread;
}

Reply Api::ReadHistory(const CallContext& ctx, const tl::Object& q) {
  Target t = TargetOf(world_.fixture(), ctx, q, tl::fields::kPeer);
  // Channels have a read method of their own, handled by ReadChannelHistory, so they are refused
  // here.
  if (!t.ok() || t.peer.kind == PeerRef::kChannel) return Reply::Err(400, "PEER_ID_INVALID");
  int32_t unread = MarkRead(*t.account, t.peer);
  Object o(tl::names::kMessagesAffectedMessages);
  // pts_count is the number of messages just read, and pts moves with it: 3 unread messages give
  // pts 103 and pts_count 3, none give 100 and 0.
  o.Set(tl::fields::kPts, Value(int32_t{100} + unread)).Set(tl::fields::kPtsCount, Value(unread));
  return Encoded(o);
}

Reply Api::ReadChannelHistory(const CallContext& ctx, const tl::Object& q) {
  Target t = TargetOf(world_.fixture(), ctx, q, tl::fields::kChannel);
  if (!t.ok()) return Reply::Err(400, "CHANNEL_INVALID");
  // True only if something was unread, so a dialog with nothing left to read answers false, and so
  // does a channel that has no dialog in the account.
  return BoolReply(MarkRead(*t.account, t.peer) > 0);
}

// ---- api_parts.h: the pieces above that the other files of methods use ----

Reply EncodedReply(const tl::Object& o) { return Encoded(o); }

tl::Object FixtureMessageObject(const Fixture& f, const FixtureMessage& m) { return MessageObject(f, m); }

std::vector<const FixtureMessage*> MessagesOfDialog(const Account& a, const PeerRef& peer) {
  return DialogMessages(a, peer);
}

// Fills both lists of an answer built elsewhere, as the handlers in this file do for their own.
// The peers may repeat or be kNone; with none at all, both lists are set but empty.
void SetEntityLists(tl::Object& answer, const Fixture& f, int64_t self, const Account* viewer,
                    const std::vector<PeerRef>& peers) {
  Entities entities(f, self, viewer);
  for (const PeerRef& p : peers) entities.Add(p);
  answer.Set(tl::fields::kChats, entities.Chats()).Set(tl::fields::kUsers, entities.Users());
}

PeerRef InputPeerOf(const Fixture& f, const tl::Object& in, int64_t self) { return PeerOf(f, in, self); }

int32_t PageSizeOf(const Fixture& f, int32_t limit) { return PageSize(f, limit); }
namespace {

// A thread: the dialog its messages are in and its first message there.
struct Thread {
  // May differ from the peer in the request: for a channel post this is the discussion group.
  PeerRef peer;
  // Points into the account's messages and stays null when there is no such thread, so check ok()
  // before using it.
  const FixtureMessage* root = nullptr;
  bool ok() const { return root != nullptr; }
};

// The thread that `msgId` of `peer` starts: for a post of a channel with a discussion group,
// the thread of the post's copy in that group; otherwise the message's own.
Thread ThreadOf(const Fixture& f, const Account& a, const PeerRef& peer, int32_t msgId) {
  PeerRef in = peer;
  const FixtureChannel* channel = peer.kind == PeerRef::kChannel ? f.Channel(peer.id) : nullptr;
  const bool post = channel && !channel->megagroup;
  // A post's comments live in the linked group. For post 5 of a channel linked to group 20, the
  // search goes through group 20 for the message whose discussionOf is 5, and that copy becomes
  // the root. A channel without a linked group has no threads.
  if (post) {
    if (!channel->linkedChat) return {};
    in = {PeerRef::kChannel, channel->linkedChat};
  }
  for (const auto& m : a.messages) {
    // In a megagroup, a basic group or a private chat the message with that ID is itself the root.
    // An empty message cannot open a thread.
    if (m.peer == in && (post ? m.discussionOf == msgId : m.id == msgId) && !m.empty) return {in, &m};
  }
  return {};
}

// The root is not part of its own thread. With root 40, a message of thread 40 belongs, and so
// does one with no thread that replies to 40 directly; a reply to 41 with no thread does not,
// since chains of replies are not followed.
bool InThread(const FixtureMessage& m, const Thread& t) {
  return m.peer == t.peer && m.id != t.root->id &&
         (m.thread == t.root->id || (m.thread == 0 && m.replyTo == t.root->id));
}

// The thread's messages, newest first.
std::vector<const FixtureMessage*> ThreadMessages(const Account& a, const Thread& t) {
  // Holds pointers into a.messages, as DialogMessages does, and is empty for a root that nobody
  // has answered. The order is the one MessagesPage expects, and GetDiscussionMessage takes the
  // first element as the newest reply.
  std::vector<const FixtureMessage*> out;
  for (const auto& m : a.messages)
    if (InThread(m, t)) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](auto* x, auto* y) { return x->id > y->id; });
  return out;
}

// Gives "channel:20#40" for root 40 in channel 20. SaveDraft and GetForumTopics build the same
// form by hand, so a change here has to be made there too, or read marks and counts would fall
// apart.
std::string ThreadKey(const Thread& t) { return PeerKey(t.peer) + "#" + std::to_string(t.root->id); }

// A topic's ID is the ID of the message that opened it, which is why a thread's root ID can be
// used to look it up. The channel is compared as well, because two forums may use the same ID.
const FixtureTopic* TopicOf(const Account& a, const PeerRef& channel, int32_t id) {
  for (const auto& topic : a.topics)
    if (topic.channel == channel && topic.id == id) return &topic;
  return nullptr;
}

// The unread messages of a thread as the fixture has them: a topic's count, else the root's.
int32_t FixtureUnread(const Account& a, const Thread& t) {
  if (const FixtureTopic* topic = TopicOf(a, t.peer, t.root->id)) return topic->unreadCount;
  return t.root->threadUnread;
}

// A request about one thread (its peer and msg_id): the target and the thread, or in `error`
// what Telegram answers when they name none.
struct ThreadRequest {
  Target target;
  Thread thread;
  Reply error;
  // Judges by the error alone. It relies on a default Reply not being an error, and the thread may
  // be used only when this holds.
  bool ok() const { return !error.isError; }
};

// Common start of the handlers that work on one thread. The peer is checked before the message,
// since the thread is searched in that account and peer.
ThreadRequest ThreadOfRequest(const Fixture& f, const CallContext& ctx, const tl::Object& q) {
  ThreadRequest r;
  r.target = TargetOf(f, ctx, q, tl::fields::kPeer);
  if (!r.target.ok()) {
    r.error = Reply::Err(400, "PEER_ID_INVALID");
    return r;
  }
  r.thread = ThreadOf(f, *r.target.account, r.target.peer, q.Int(tl::fields::kMsgId));
  // Threads are served only when they lie in a channel or megagroup. A message found in a private
  // chat or a basic group is refused like one that does not exist.
  if (!r.thread.ok() || r.thread.peer.kind != PeerRef::kChannel) r.error = Reply::Err(400, "MSG_ID_INVALID");
  return r;
}

}  // namespace

std::optional<std::vector<const FixtureMessage*>> ThreadMessagesIn(const Fixture& f, const Account& a,
                                                                   const PeerRef& peer, int32_t msgId) {
  const Thread thread = ThreadOf(f, a, peer, msgId);
  // Comparing the peers rules out a channel post, whose thread lies in the discussion group and
  // not in `peer`. No value means that no thread starts there; an empty list means a thread
  // without replies.
  if (!thread.ok() || thread.peer != peer) return std::nullopt;
  return ThreadMessages(a, thread);
}

Reply Api::GetReplies(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const ThreadRequest r = ThreadOfRequest(f, ctx, q);
  if (!r.ok()) return r.error;
  const Target& t = r.target;
  const Thread& thread = r.thread;
  // Pages within the thread's own peer, which for a channel post is the discussion group. The peer
  // of the request goes along as the extra one, so the client also gets the channel whose post it
  // asked about.
  return MessagesPage(ctx, q, *t.account, thread.peer, ThreadMessages(*t.account, thread),
                      tl::names::kMessagesGetReplies, t.peer);
}

// Leads from a post to its discussion: the one message returned is the thread's root, in the
// discussion group when the request named a channel post. Both peers and the root's sender go into
// the entity lists.
Reply Api::GetDiscussionMessage(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const ThreadRequest r = ThreadOfRequest(f, ctx, q);
  if (!r.ok()) return r.error;
  const Target& t = r.target;
  const Thread& thread = r.thread;
  auto replies = ThreadMessages(*t.account, thread);
  Entities entities(f, ctx.key.user, t.account);
  entities.Add(t.peer);
  entities.Add(thread.peer);
  entities.Add(thread.root->from);
  Object o(tl::names::kMessagesDiscussionMessage);
  o.Set(tl::fields::kMessages, Value(tl::Vector{Value(MessageObject(f, *thread.root))}));
  // The list is newest first, so its front has the highest ID. A thread without replies has no
  // max_id.
  if (!replies.empty()) o.Set(tl::fields::kMaxId, Value(replies.front()->id));
  o.Set(tl::fields::kUnreadCount,
        Value(world_.Unread(t.account->user, ThreadKey(thread), FixtureUnread(*t.account, thread))));
  o.Set(tl::fields::kChats, entities.Chats()).Set(tl::fields::kUsers, entities.Users());
  return Encoded(o);
}

Reply Api::ReadDiscussion(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  const ThreadRequest r = ThreadOfRequest(f, ctx, q);
  if (!r.ok()) return r.error;
  const Target& t = r.target;
  const Thread& thread = r.thread;
  // Marks the whole thread as read, whatever position the request gives. The key and the fixture
  // count are the ones GetDiscussionMessage passes to Unread, so its count follows.
  world_.MarkRead(t.account->user, ThreadKey(thread), FixtureUnread(*t.account, thread));
  return BoolReply(true);
}

Reply Api::GetForumTopics(const CallContext& ctx, const tl::Object& q) {
  const Fixture& f = world_.fixture();
  Target t = TargetOf(f, ctx, q, tl::fields::kChannel);
  if (!t.ok()) return Reply::Err(400, "CHANNEL_INVALID");
  if (!IsForum(f, t.peer)) return Reply::Err(400, "CHANNEL_FORUM_MISSING");
  const Account& a = *t.account;
  // A topic's newest message: the highest id in it, the message that opened it included.
  auto top = [&](const FixtureTopic& topic) -> const FixtureMessage* {
    // Returns null for a topic with no message in the account. Empty messages do not count, and a
    // message belongs by its thread alone; replyTo is not looked at here, unlike in InThread.
    const FixtureMessage* best = nullptr;
    for (const auto& m : a.messages) {
      if (m.peer != t.peer || m.empty || (m.id != topic.id && m.thread != topic.id)) continue;
      if (!best || m.id > best->id) best = &m;
    }
    return best;
  };
  // Pinned topics first, in fixture order; then the others, the most recently active first.
  std::vector<const FixtureTopic*> list;
  for (const auto& topic : a.topics)
    if (topic.channel == t.peer && topic.pinned) list.push_back(&topic);
  std::vector<const FixtureTopic*> rest;
  for (const auto& topic : a.topics)
    if (topic.channel == t.peer && !topic.pinned) rest.push_back(&topic);
  // A topic without messages ranks as 0 and so falls behind those that have some. The stable sort
  // keeps topics of equal rank in fixture order, so pages fit together from one request to the
  // next.
  std::stable_sort(rest.begin(), rest.end(), [&](const FixtureTopic* x, const FixtureTopic* y) {
    const FixtureMessage *mx = top(*x), *my = top(*y);
    return (mx ? mx->id : 0) > (my ? my->id : 0);
  });
  list.insert(list.end(), rest.begin(), rest.end());
  size_t start = 0;
  if (int32_t after = q.Int(tl::fields::kOffsetTopic); after > 0) {
    auto at = std::find_if(list.begin(), list.end(), [&](const FixtureTopic* x) { return x->id == after; });
    // The page starts behind the named topic. One that is not in the list gives an empty page
    // instead of starting over, so a paging client comes to an end.
    start = at == list.end() ? list.size() : static_cast<size_t>(at - list.begin()) + 1;
  }
  const size_t end = std::min(list.size(), start + PageSize(f, q.Int(tl::fields::kLimit)));
  Entities entities(f, ctx.key.user, &a);
  entities.Add(t.peer);
  tl::Vector topics, messages;
  for (size_t i = start; i < end; ++i) {
    const FixtureTopic& topic = *list[i];
    const FixtureMessage* last = top(topic);
    Object o(tl::names::kForumTopic);
    if (topic.closed) o.Set(tl::fields::kClosed, Value(true));
    if (topic.pinned) o.Set(tl::fields::kPinned, Value(true));
    o.Set(tl::fields::kId, Value(topic.id)).Set(tl::fields::kDate, Value(topic.date));
    o.Set(tl::fields::kTitle, Value(Bytes(topic.title))).Set(tl::fields::kIconColor, Value(int32_t{0x6FB9F0}));
    // Without a message in the account the topic's own ID is used, which is the ID of its opening
    // message.
    o.Set(tl::fields::kTopMessage, Value(last ? last->id : topic.id));
    // The key matches ThreadKey, so a topic that ReadDiscussion has marked as read shows its new
    // count here.
    const int32_t unread = world_.Unread(a.user, PeerKey(t.peer) + "#" + std::to_string(topic.id), topic.unreadCount);
    o.Set(tl::fields::kUnreadCount, Value(unread));
    o.Set(tl::fields::kFromId, Value(PeerObject({PeerRef::kUser, a.user})));
    o.Set(tl::fields::kNotifySettings, Value(Object(tl::names::kPeerNotifySettings)));
    topics.push_back(Value(std::move(o)));
    if (last) {
      messages.push_back(Value(MessageObject(f, *last)));
      entities.Add(last->from);
    }
  }
  // Each topic names the account's own user as its creator, so that user must be in the list even
  // if none of the messages came from them.
  entities.Add({PeerRef::kUser, a.user});
  Object res(tl::names::kMessagesForumTopics);
  // The number of topics in the forum, not on this page, so the client can tell whether more
  // follow.
  res.Set(tl::fields::kCount, Value(static_cast<int32_t>(list.size())));
  res.Set(tl::fields::kTopics, Value(std::move(topics))).Set(tl::fields::kMessages, Value(std::move(messages)));
  res.Set(tl::fields::kChats, entities.Chats()).Set(tl::fields::kUsers, entities.Users());
  res.Set(tl::fields::kPts, Value(int32_t{1}));
  return Encoded(res);
}

}  // namespace qp::sandbox
