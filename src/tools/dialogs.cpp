/*
 * Lists one page of the account's dialogs as JSON and hands out the token for the next page.
 * GetDialogs reads the caller's token into an offset, requests the page and indexes the answer in
 * a DialogsPage, which joins each dialog with its top message and its user, chat or channel
 * record. Info filters and describes the dialogs, while Offset looks at the unfiltered list, so
 * the filters do not affect paging. The index maps hold plain pointers into objects that the
 * page's own lists keep alive.
 */
#include "tools/dialogs.h"

#include "log/log.h"
#include "tools/client.h"
#include "tools/peer_names.h"
#include "tools/message.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

using telegram::PeerRef;

// Folds "not an object" and "null object" into one null result; the pointer is borrowed from `v`.
const tl::Object* AsObject(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o && *o ? o->get() : nullptr;
}

}  // namespace

DialogsPage::DialogsPage(const tl::ObjectPtr& answer, bool onlyUnread) : onlyUnread_(onlyUnread) {
  // For any other answer the four lists stay empty, so the loops below do nothing and both Info
  // and Offset work on an empty page.
  if (answer && (answer->Is(tl::names::kMessagesDialogs) || answer->Is(tl::names::kMessagesDialogsSlice))) {
    dialogList_ = answer->Vec(tl::fields::kDialogs);
    messageList_ = answer->Vec(tl::fields::kMessages);
    chatList_ = answer->Vec(tl::fields::kChats);
    userList_ = answer->Vec(tl::fields::kUsers);
  }
  for (const tl::Value& v : messageList_) {
    const tl::Object* m = AsObject(v);
    // A service message is not indexed, so a dialog with one on top is treated as having no top
    // message.
    if (!m || !m->Is(tl::names::kMessage)) continue;
    const PeerRef key = PeerRef::FromPeer(m->Obj(tl::fields::kPeerId));
    // The key holds kind and id, so user 7 and channel 7 stay apart. A peer that reads as none is
    // never stored, which DescribeDialog relies on.
    if (!key.IsNone()) messages_[key] = m;
  }
  for (const tl::Value& v : userList_) {
    const tl::Object* u = AsObject(v);
    if (u && u->Is(tl::names::kUser)) {
      users_[u->Long(tl::fields::kId)] = u;
    } else {
      log::Debug().Msg("newDialogs(" + v.Dump() + "): invalid message user");
    }
  }
  for (const tl::Value& v : chatList_) {
    const tl::Object* c = AsObject(v);
    // Chats and channels arrive in one list but are looked up by kind, hence two maps. Other
    // constructors are not indexed, so a dialog that points to one cannot be named.
    if (c && c->Is(tl::names::kChat)) chats_[c->Long(tl::fields::kId)] = c;
    if (c && c->Is(tl::names::kChannel)) channels_[c->Long(tl::fields::kId)] = c;
  }
}

const tl::Object* DialogsPage::Entity(const PeerRef& peer) const {
  const EntityMap* map = nullptr;
  switch (peer.kind) {
    case PeerRef::Kind::kUser: map = &users_; break;
    case PeerRef::Kind::kChat: map = &chats_; break;
    case PeerRef::Kind::kChannel: map = &channels_; break;
    // Returning here keeps `map` from being null at the lookup below.
    case PeerRef::Kind::kNone: return nullptr;
  }
  auto it = map->find(peer.id);
  return it == map->end() ? nullptr : it->second;
}

const tl::Object* DialogsPage::TopMessage(const tl::ObjectPtr& peer) const {
  auto it = messages_.find(PeerRef::FromPeer(peer));
  return it == messages_.end() ? nullptr : it->second;
}

std::vector<DialogInfo> DialogsPage::Info(const DialogScope& scope) const {
  std::vector<DialogInfo> out;
  out.reserve(dialogList_.size());
  for (const tl::Value& v : dialogList_) {
    const tl::Object* d = AsObject(v);
    if (!d || !d->Is(tl::names::kDialog)) continue;
    // The filters run before DescribeDialog, so a dialog they drop causes no debug entry for a
    // failed description.
    if (onlyUnread_ && d->Int(tl::fields::kUnreadCount) == 0) continue;
    if (scope.restricted()) {
      const tl::Object* entity = Entity(PeerRef::FromPeer(d->Obj(tl::fields::kPeer)));
      // With a restricted scope, a dialog whose record is lacking cannot be checked and is
      // withheld.
      if (!entity || !scope.AllowsEntity(*entity)) continue;
    }
    auto processed = DescribeDialog(*d);
    if (!processed) {
      log::Debug().Err(processed.error()).Str("dialog", d->Dump()).Msg("failed process dialog");
      continue;
    }
    // An empty title is not an error: the dialog is dropped without a log entry.
    if (processed->title.empty()) continue;
    out.push_back(std::move(*processed));
  }
  return out;
}

// Describes the top message first, then the dialog itself. Any peer that cannot be named, the
// message's author included, fails the whole description, and Info then leaves the dialog out.
Result<DialogInfo> DialogsPage::DescribeDialog(const tl::Object& dialog) const {
  DialogInfo out;
  const tl::ObjectPtr peer = dialog.Obj(tl::fields::kPeer);
  // A missing peer finds no top message, so it passes to the check further down, which reports it.
  if (const tl::Object* top = TopMessage(peer)) {
    MessageInfo info;
    if (tl::ObjectPtr from = top->Obj(tl::fields::kFromId)) {
      auto author = TitleAndName(from);
      QP_TRY(author, "failed to get dialog name");
      // `who` takes the author's title, not the addressable name. Without a from_id it stays
      // empty.
      info.who = std::move(author->first);
    }
    info.text = ShortenText(top->Str(tl::fields::kMessage));
    info.when = LocalTime(top->Int(tl::fields::kDate));
    info.media = DescribeMedia(top->Obj(tl::fields::kMedia));
    // The unread count belongs to the dialog, so the mark on its top message is derived from that.
    info.isUnread = dialog.Int(tl::fields::kUnreadCount) > 0;
    out.lastMessage = std::move(info);
  }
  if (!peer) return Error("no peer: " + dialog.Dump());
  auto named = TitleAndName(peer);
  QP_TRY(named);
  out.title = std::move(named->first);
  out.name = std::move(named->second);
  out.type = DialogType(dialog);
  if (const tl::Object* entity = Entity(PeerRef::FromPeer(peer))) {
    out.forum = entity->Is(tl::names::kChannel) && entity->Bool(tl::fields::kForum);
  }
  // Must follow the top message step. True means no top `message` was indexed, which includes a
  // service message on top.
  out.empty = !out.lastMessage.has_value();
  return out;
}

// The pair is title first, name second. If channel 42 has no record in the answer, the error reads
// "peerid(42): invalid message channel".
Result<std::pair<std::string, std::string>> DialogsPage::TitleAndName(const tl::ObjectPtr& peer) const {
  const PeerRef ref = PeerRef::FromPeer(peer);
  if (ref.kind == PeerRef::Kind::kNone) {
    return Error("chose author(" + std::string(peer ? peer->TypeName() : "nil") +
                 "): invalid dialog peer");
  }
  const tl::Object* entity = Entity(ref);
  if (!entity) {
    return Error("peerid(" + std::to_string(ref.id) + "): invalid message " +
                 std::string(ref.Word()));
  }
  return std::make_pair(TitleOf(*entity), DialogNameOf(*entity));
}

// Chats and channels are told by the peer alone; only a user needs its record, to tell a bot from
// a person. DescribeDialog names the peer first, so there a missing user has already failed and
// the "user" fallback is not reached.
std::string DialogsPage::DialogType(const tl::Object& dialog) const {
  const tl::ObjectPtr peer = dialog.Obj(tl::fields::kPeer);
  const PeerRef ref = PeerRef::FromPeer(peer);
  switch (ref.kind) {
    case PeerRef::Kind::kChannel:
    case PeerRef::Kind::kChat: return std::string(ref.Word());
    case PeerRef::Kind::kUser: {
      const tl::Object* user = Entity(ref);
      if (!user) {
        log::Debug().Msg("getType(" + peer->Dump() + "): user not found");
        return "user";
      }
      return user->Bool(tl::fields::kBot) ? "bot" : "user";
    }
    case PeerRef::Kind::kNone: break;
  }
  log::Debug().Msg("getType(" + (peer ? peer->Dump() : std::string("nil")) +
                   "): unknown dialog type");
  return "unknown";
}

// Takes ID, date and peer together from the last dialog that has an indexed top message. If the
// last of three dialogs has none, the second one supplies all three values. With no such dialog
// the offset keeps its defaults.
DialogsOffset DialogsPage::Offset() const {
  DialogsOffset offset;
  for (auto it = dialogList_.rbegin(); it != dialogList_.rend(); ++it) {
    const tl::Object* d = AsObject(*it);
    if (!d || !d->Is(tl::names::kDialog)) continue;
    const tl::ObjectPtr peer = d->Obj(tl::fields::kPeer);
    if (!peer) continue;
    const tl::Object* top = TopMessage(peer);
    if (!top) continue;
    offset.messageId = top->Int(tl::fields::kId);
    offset.date = top->Int(tl::fields::kDate);
    offset.peer = IdOnlyInputPeer(peer);
    break;
  }
  return offset;
}

std::string EncodeDialogsResponse(const std::vector<DialogInfo>& list, const DialogsOffset& offset) {
  return EncodeDialogsResponse(list, offset.Format());
}

// Optional members are left out rather than written as false or empty: a user dialog titled "Alan"
// without messages or name gives {"type":"user","title":"Alan","empty":true}. The page's "offset"
// is written even when its text is empty.
std::string EncodeDialogsResponse(const std::vector<DialogInfo>& list, std::string_view offset) {
  json::Writer w;
  w.BeginObject().Key("dialogs").BeginArray();
  for (const DialogInfo& d : list) {
    w.BeginObject();
    if (!d.name.empty()) w.Key("name").String(d.name);
    w.Key("type").String(d.type);
    w.Key("title").String(d.title);
    if (d.forum) w.Key("forum").Bool(true);
    if (d.lastMessage) {
      w.Key("last_message");
      WriteMessageInfo(w, *d.lastMessage);
    }
    if (d.empty) w.Key("empty").Bool(true);
    w.EndObject();
  }
  w.EndArray().Key("offset").String(offset);
  return w.EndObject().Take();
}

Result<mcp::ToolResult> Client::GetDialogs(DialogsArguments args, std::stop_token stop) const {
  // With an allow list the offsets are sealed: they show nothing of the dialog they point to,
  // and only those this process gave are taken ("end" is refused as ever).
  const OffsetSeal* seal = scope.offsetSeal();
  DialogsOffset offset;
  // An empty token skips both branches and leaves the default offset for the first page. "end"
  // goes to Parse even with a seal, so it gets the same refusal either way.
  if (seal && !args.offset.empty() && args.offset != "end") {
    auto opened = seal->Open(args.offset);
    QP_TRY(opened, "failed to unmarshal offset");
    offset = std::move(*opened);
  } else if (!args.offset.empty()) {
    auto parsed = DialogsOffset::Parse(args.offset);
    QP_TRY(parsed, "failed to unmarshal offset");
    offset = std::move(*parsed);
  }
  // The request is given a peer object in every case; inputPeerEmpty stands in when the offset
  // carries none.
  tl::ObjectPtr peer = offset.peer ? offset.peer : std::make_shared<tl::Object>(tl::names::kInputPeerEmpty);

  tl::Object request(tl::names::kMessagesGetDialogs);
  request.Set(tl::fields::kOffsetDate, offset.date)
      .Set(tl::fields::kOffsetId, offset.messageId)
      .Set(tl::fields::kOffsetPeer, peer)
      .Set(tl::fields::kLimit, int32_t{0})
      .Set(tl::fields::kHash, int64_t{0});
  // The offset has been read by now, so a bad token fails before a client is built.
  auto answer = Call<tl::ObjectPtr>(
      "failed to get dialogs", stop,
      [&](telegram::TelegramClient& client, const telegram::Context& ctx) -> Result<tl::ObjectPtr> {
        auto got = client.Invoke(ctx, request);
        QP_TRY(got, "failed to get dialogs");
        const tl::ObjectPtr* o = got->AsObject();
        // A non-object answer becomes null and is not an error: DialogsPage takes it as an empty
        // page.
        return o ? *o : nullptr;
      });
  QP_TRY(answer);
  if (*answer) peers->RememberAnswer(**answer);

  const DialogsPage index(*answer, args.onlyUnread);
  // The token comes from the whole page, so the walk over the pages is the same with a scope.
  const DialogsOffset next = index.Offset();
  // The choice between sealed and plain text has to match the reading of the token above, since
  // this token comes back as the next call's offset.
  return Answer(EncodeDialogsResponse(index.Info(scope), seal ? seal->Seal(next) : next.Format()));
}

}  // namespace qp::tools
