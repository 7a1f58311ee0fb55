#include "tools/dialogs.h"

#include "log/log.h"
#include "tools/client.h"
#include "tools/helpers.h"

namespace qp::tools {
namespace {

const tl::Object* AsObject(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o && *o ? o->get() : nullptr;
}

}  // namespace

dialogs::dialogs(const tl::ObjectPtr& answer, bool onlyUnread) : onlyUnread_(onlyUnread) {
  if (answer && (answer->Is("messages.dialogs") || answer->Is("messages.dialogsSlice"))) {
    dialogList_ = answer->Vec("dialogs");
    messageList_ = answer->Vec("messages");
    chatList_ = answer->Vec("chats");
    userList_ = answer->Vec("users");
  }
  for (const tl::Value& v : messageList_) {
    const tl::Object* m = AsObject(v);
    if (!m || !m->Is("message")) continue;
    const PeerKey key = getPeerKey(m->Obj("peer_id"));
    if (!key.IsNone()) messages_[key] = m;
  }
  for (const tl::Value& v : userList_) {
    const tl::Object* u = AsObject(v);
    if (u && u->Is("user")) {
      users_[u->Long("id")] = u;
    } else {
      log::Debug().Msg("newDialogs(" + v.Dump() + "): invalid message user");
    }
  }
  for (const tl::Value& v : chatList_) {
    const tl::Object* c = AsObject(v);
    if (c && c->Is("chat")) chats_[c->Long("id")] = c;
    if (c && c->Is("channel")) channels_[c->Long("id")] = c;
  }
}

dialogs newDialogs(const tl::ObjectPtr& answer, bool onlyUnread) { return dialogs(answer, onlyUnread); }

const tl::Object* dialogs::Find(const std::unordered_map<int64_t, const tl::Object*>& map,
                                int64_t id) const {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second;
}

const tl::Object* dialogs::Entity(const tl::ObjectPtr& peer) const {
  if (!peer) return nullptr;
  if (peer->Is("peerUser")) return Find(users_, peer->Long("user_id"));
  if (peer->Is("peerChat")) return Find(chats_, peer->Long("chat_id"));
  if (peer->Is("peerChannel")) return Find(channels_, peer->Long("channel_id"));
  return nullptr;
}

const tl::Object* dialogs::TopMessage(const tl::ObjectPtr& peer) const {
  auto it = messages_.find(getPeerKey(peer));
  return it == messages_.end() ? nullptr : it->second;
}

std::vector<DialogInfo> dialogs::Info(const DialogScope& scope) const {
  std::vector<DialogInfo> out;
  out.reserve(dialogList_.size());
  for (const tl::Value& v : dialogList_) {
    const tl::Object* d = AsObject(v);
    if (!d || !d->Is("dialog")) continue;
    if (onlyUnread_ && d->Int("unread_count") == 0) continue;
    if (scope.restricted()) {
      const tl::Object* entity = Entity(d->Obj("peer"));
      if (!entity || !scope.AllowsEntity(*entity)) continue;
    }
    auto processed = processDialog(*d);
    if (!processed) {
      log::Debug().Err(processed.error()).Str("dialog", d->Dump()).Msg("failed process dialog");
      continue;
    }
    if (processed->title.empty()) continue;
    out.push_back(DialogInfo{std::move(processed->name), std::move(processed->type),
                             std::move(processed->title), std::move(processed->lastMessage),
                             processed->empty});
  }
  return out;
}

Result<ProcessedDialog> dialogs::processDialog(const tl::Object& dialog) const {
  ProcessedDialog out;
  const tl::ObjectPtr peer = dialog.Obj("peer");
  if (const tl::Object* top = TopMessage(peer)) {
    MessageInfo info;
    if (tl::ObjectPtr from = top->Obj("from_id")) {
      auto author = getNameID(from);
      QP_TRY(author, "failed to get dialog name");
      info.who = std::move(author->first);
    }
    info.text = ShortenText(top->Str("message"));
    info.ts = top->Int("date");
    info.when = LocalTime(info.ts);
    info.isUnread = dialog.Int("unread_count") > 0;
    out.lastMessage = std::move(info);
  }
  if (!peer) return Error("no peer: " + dialog.Dump());
  auto named = getNameID(peer);
  QP_TRY(named);
  out.title = std::move(named->first);
  out.name = std::move(named->second);
  out.type = getType(dialog);
  out.empty = !out.lastMessage.has_value();
  return out;
}

Result<std::pair<std::string, std::string>> dialogs::getNameID(const tl::ObjectPtr& peer) const {
  struct Kind {
    std::string_view peer, idField;
    const std::unordered_map<int64_t, const tl::Object*>& map;
    std::string_view what;
  };
  const Kind kinds[] = {
      {"peerUser", "user_id", users_, "user"},
      {"peerChannel", "channel_id", channels_, "channel"},
      {"peerChat", "chat_id", chats_, "chat"},
  };
  for (const Kind& k : kinds) {
    if (!peer || !peer->Is(k.peer)) continue;
    const int64_t id = peer->Long(k.idField);
    const tl::Object* entity = Find(k.map, id);
    if (!entity) {
      return Error("peerid(" + std::to_string(id) + "): invalid message " + std::string(k.what));
    }
    return std::make_pair(getTitle(*entity), getUsername(*entity));
  }
  return Error("chose author(" + std::string(peer ? peer->TypeName() : "nil") +
               "): invalid dialog peer");
}

std::string dialogs::getType(const tl::Object& dialog) const {
  const tl::ObjectPtr peer = dialog.Obj("peer");
  if (peer && peer->Is("peerChannel")) return "channel";
  if (peer && peer->Is("peerChat")) return "chat";
  if (peer && peer->Is("peerUser")) {
    const tl::Object* user = Find(users_, peer->Long("user_id"));
    if (!user) {
      log::Debug().Msg("getType(" + peer->Dump() + "): user not found");
      return "user";
    }
    return user->Bool("bot") ? "bot" : "user";
  }
  log::Debug().Msg("getType(" + (peer ? peer->Dump() : std::string("nil")) +
                   "): unknown dialog type");
  return "unknown";
}

DialogsOffset dialogs::Offset() const {
  DialogsOffset offset;
  for (auto it = dialogList_.rbegin(); it != dialogList_.rend(); ++it) {
    const tl::Object* d = AsObject(*it);
    if (!d || !d->Is("dialog")) continue;
    const tl::ObjectPtr peer = d->Obj("peer");
    if (!peer) continue;
    const tl::Object* top = TopMessage(peer);
    if (!top) continue;
    offset.MsgID = top->Int("id");
    offset.Date = top->Int("date");
    offset.Peer = getInputPeerID(peer);
    break;
  }
  return offset;
}

std::string EncodeDialogsResponse(const std::vector<DialogInfo>& list, const DialogsOffset& offset) {
  json::Writer w;
  w.BeginObject().Key("dialogs").BeginArray();
  for (const DialogInfo& d : list) {
    w.BeginObject();
    if (!d.name.empty()) w.Key("name").String(d.name);
    w.Key("type").String(d.type);
    w.Key("title").String(d.title);
    if (d.lastMessage) {
      w.Key("last_message");
      WriteMessageInfo(w, *d.lastMessage);
    }
    if (d.empty) w.Key("empty").Bool(true);
    w.EndObject();
  }
  w.EndArray().Key("offset");
  offset.MarshalJSON(w);
  return w.EndObject().Take();
}

Result<mcp::ToolResult> Client::GetDialogs(DialogsArguments args) const {
  DialogsOffset offset;
  if (!args.offset.empty()) {
    QP_TRY(offset.UnmarshalJSON(args.offset), "failed to unmarshal offset");
  }
  tl::ObjectPtr peer = offset.Peer ? offset.Peer : std::make_shared<tl::Object>("inputPeerEmpty");

  tl::Object request("messages.getDialogs");
  request.Set("offset_date", offset.Date)
      .Set("offset_id", offset.MsgID)
      .Set("offset_peer", peer)
      .Set("limit", int32_t{0})
      .Set("hash", int64_t{0});
  auto client = T();
  client->SendFirstBeside(request);
  tl::ObjectPtr answer;
  Status run = client->RunWith([&](const telegram::Context& ctx) -> Status {
    auto got = client->Invoke(ctx, request);
    QP_TRY(got, "failed to get dialogs");
    if (const tl::ObjectPtr* o = got->AsObject()) answer = *o;
    return Status::Ok();
  });
  QP_TRY(run, "failed to get dialogs");

  const dialogs index = newDialogs(answer, args.onlyUnread);
  // The token comes from the whole page, so the walk over the pages is the same with a scope.
  return Answer(EncodeDialogsResponse(index.Info(scope), index.Offset()));
}

}  // namespace qp::tools
