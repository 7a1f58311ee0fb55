#include "telegram/resolve.h"

#include <cstdint>
#include <memory>
#include <string>

#include "log/quote.h"
#include "telegram/dialog_name.h"

namespace qp::telegram {
namespace {

tl::ObjectPtr Share(tl::Object o) { return std::make_shared<const tl::Object>(std::move(o)); }

tl::ObjectPtr ObjectOf(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o ? *o : nullptr;
}

// The entry of `list` with the TL name `kind` and the id `id`; entries of other kinds (userEmpty,
// chatForbidden, channelForbidden) do not count.
tl::ObjectPtr FindEntity(const tl::Vector& list, std::string_view kind, int64_t id) {
  for (const tl::Value& v : list) {
    tl::ObjectPtr o = ObjectOf(v);
    if (o && o->Name() == kind && o->Long("id") == id) return o;
  }
  return nullptr;
}

Error NotFound(const char* kind, int64_t id) {
  return Error(std::string(kind) + " " + std::to_string(id) + " not found");
}

ResolvedDialog UserDialog(tl::ObjectPtr user) {
  tl::ObjectPtr peer = Share(tl::Object("inputPeerUser")
                                 .Set("user_id", user->Long("id"))
                                 .Set("access_hash", user->Long("access_hash")));
  return ResolvedDialog{std::move(peer), std::move(user)};
}

// The input peer of a contacts.resolvedPeer answer, from the answer's own entity lists.
Result<ResolvedDialog> InputPeerOf(const tl::Object& resolved) {
  tl::ObjectPtr peer = resolved.Obj("peer");
  if (peer && peer->Is("peerUser")) {
    int64_t id = peer->Long("user_id");
    tl::ObjectPtr user = FindEntity(resolved.Vec("users"), "user", id);
    if (!user) return NotFound("user", id);
    return UserDialog(std::move(user));
  }
  if (peer && peer->Is("peerChat")) {
    int64_t id = peer->Long("chat_id");
    tl::ObjectPtr chat = FindEntity(resolved.Vec("chats"), "chat", id);
    if (!chat) return NotFound("chat", id);
    return ResolvedDialog{Share(tl::Object("inputPeerChat").Set("chat_id", id)), std::move(chat)};
  }
  if (peer && peer->Is("peerChannel")) {
    int64_t id = peer->Long("channel_id");
    tl::ObjectPtr channel = FindEntity(resolved.Vec("chats"), "channel", id);
    if (!channel) return NotFound("channel", id);
    tl::ObjectPtr input = Share(tl::Object("inputPeerChannel")
                                    .Set("channel_id", id)
                                    .Set("access_hash", channel->Long("access_hash")));
    return ResolvedDialog{std::move(input), std::move(channel)};
  }
  return Error("unexpected peer type " + (peer ? peer->TypeName() : std::string("<nil>")));
}

tl::Object ResolveUsernameRequest(const std::string& username) {
  return tl::Object("contacts.resolveUsername").Set("username", username);
}

tl::Object GetContactsRequest() { return tl::Object("contacts.getContacts").Set("hash", int64_t{0}); }

Result<ResolvedDialog> ResolveUsername(const Invoker& invoke, const std::string& username) {
  Result<tl::Value> got = invoke(ResolveUsernameRequest(username));
  QP_TRY(got, "resolve");
  tl::ObjectPtr resolved = ObjectOf(*got);
  // The answer is decoded as contacts.ResolvedPeer, which has this one constructor.
  if (!resolved || !resolved->Is("contacts.resolvedPeer")) {
    return Error("unexpected type " + AnswerTypeName(*got));
  }
  return InputPeerOf(*resolved);
}

// Only the account's contacts can be found by their phone number.
Result<ResolvedDialog> ResolvePhone(const Invoker& invoke, const std::string& digits) {
  Result<tl::Value> got = invoke(GetContactsRequest());
  QP_TRY(got, "get contacts");
  tl::ObjectPtr contacts = ObjectOf(*got);
  if (!contacts || !contacts->Is("contacts.contacts")) {
    return Error("unexpected type " + AnswerTypeName(*got));
  }
  for (const tl::Value& v : contacts->Vec("users")) {
    tl::ObjectPtr user = ObjectOf(v);
    if (!user || !user->Is("user")) continue;
    // A contact whose phone is hidden has none to match, not an empty one.
    const std::string& phone = user->Str("phone");
    if (phone.empty() || phone != digits) continue;
    return UserDialog(std::move(user));
  }
  return Error("can't resolve phone " + log::Quoted(digits));
}

}  // namespace

Result<ResolvedDialog> ResolveDialog(const Invoker& invoke, std::string_view name) {
  Result<DialogName> parsed = ParseDialogName(name);
  QP_TRY(parsed);
  if (parsed->kind == DialogName::Kind::kPhone) return ResolvePhone(invoke, parsed->value);
  return ResolveUsername(invoke, parsed->value);
}

Result<tl::ObjectPtr> ResolvePeer(const Invoker& invoke, std::string_view name) {
  Result<ResolvedDialog> resolved = ResolveDialog(invoke, name);
  QP_TRY(resolved);
  return std::move(resolved->peer);
}

std::optional<tl::Object> ResolveRequest(std::string_view name) {
  Result<DialogName> parsed = ParseDialogName(name);
  if (!parsed) return std::nullopt;
  if (parsed->kind == DialogName::Kind::kPhone) return GetContactsRequest();
  return ResolveUsernameRequest(parsed->value);
}

Result<tl::ObjectPtr> ResolvePeer(TelegramClient& client, const Context& ctx, std::string_view name) {
  return ResolvePeer([&](const tl::Object& request) { return client.Invoke(ctx, request); }, name);
}

}  // namespace qp::telegram
