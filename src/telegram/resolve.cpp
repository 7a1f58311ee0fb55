#include "telegram/resolve.h"

#include <cstdint>
#include <memory>
#include <string>

#include "log/quote.h"
#include "telegram/dialog_name.h"
#include "telegram/peer.h"
#include "tl/names.h"

namespace qp::telegram {
namespace {

tl::ObjectPtr ObjectOf(const tl::Value& v) {
  const tl::ObjectPtr* o = v.AsObject();
  return o ? *o : nullptr;
}

// The entry of `list` with the TL name `kind` and the id `id`; entries of other kinds (userEmpty,
// chatForbidden, channelForbidden) do not count.
tl::ObjectPtr FindEntity(const tl::Vector& list, std::string_view kind, int64_t id) {
  for (const tl::Value& v : list) {
    tl::ObjectPtr o = ObjectOf(v);
    if (o && o->Name() == kind && o->Long(tl::fields::kId) == id) return o;
  }
  return nullptr;
}

ResolvedDialog UserDialog(tl::ObjectPtr user) {
  tl::ObjectPtr peer =
      PeerRef{PeerRef::Kind::kUser, user->Long(tl::fields::kId)}.ToInputPeer(user->Long(tl::fields::kAccessHash));
  return ResolvedDialog{std::move(peer), std::move(user)};
}

// The input peer of a contacts.resolvedPeer answer, from the answer's own entity lists.
Result<ResolvedDialog> InputPeerOf(const tl::Object& resolved) {
  const tl::ObjectPtr peer = resolved.Obj(tl::fields::kPeer);
  const PeerRef ref = PeerRef::FromPeer(peer);
  if (ref.kind == PeerRef::Kind::kNone) {
    return Error("unexpected peer type " + (peer ? peer->TypeName() : std::string("<nil>")));
  }
  // Users come in the answer's user list, basic groups and channels in its chat list.
  const tl::Vector& entities =
      ref.kind == PeerRef::Kind::kUser ? resolved.Vec(tl::fields::kUsers) : resolved.Vec(tl::fields::kChats);
  tl::ObjectPtr entity = FindEntity(entities, ref.Word(), ref.id);
  if (!entity) {
    return Error(std::string(ref.Word()) + " " + std::to_string(ref.id) + " not found");
  }
  if (ref.kind == PeerRef::Kind::kUser) return UserDialog(std::move(entity));
  // A basic group has no access hash.
  const int64_t accessHash =
      ref.kind == PeerRef::Kind::kChannel ? entity->Long(tl::fields::kAccessHash) : int64_t{0};
  return ResolvedDialog{ref.ToInputPeer(accessHash), std::move(entity)};
}

tl::Object ResolveUsernameRequest(const std::string& username) {
  return tl::Object(tl::names::kContactsResolveUsername).Set(tl::fields::kUsername, username);
}

tl::Object GetContactsRequest() { return tl::Object(tl::names::kContactsGetContacts).Set(tl::fields::kHash, int64_t{0}); }

Result<ResolvedDialog> ResolveUsername(const Invoker& invoke, const std::string& username) {
  Result<tl::Value> got = invoke(ResolveUsernameRequest(username));
  QP_TRY(got, "resolve");
  tl::ObjectPtr resolved = ObjectOf(*got);
  // The answer is decoded as contacts.ResolvedPeer, which has this one constructor.
  if (!resolved || !resolved->Is(tl::names::kContactsResolvedPeer)) {
    return Error("unexpected type " + AnswerTypeName(*got));
  }
  return InputPeerOf(*resolved);
}

// Only the account's contacts can be found by their phone number.
Result<ResolvedDialog> ResolvePhone(const Invoker& invoke, const std::string& digits) {
  Result<tl::Value> got = invoke(GetContactsRequest());
  QP_TRY(got, "get contacts");
  tl::ObjectPtr contacts = ObjectOf(*got);
  if (!contacts || !contacts->Is(tl::names::kContactsContacts)) {
    return Error("unexpected type " + AnswerTypeName(*got));
  }
  for (const tl::Value& v : contacts->Vec(tl::fields::kUsers)) {
    tl::ObjectPtr user = ObjectOf(v);
    if (!user || !user->Is(tl::names::kUser)) continue;
    // A contact whose phone is hidden has none to match, not an empty one.
    const std::string& phone = user->Str(tl::fields::kPhone);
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

Result<tl::ObjectPtr> ResolvePeer(TelegramClient& client, const Context& ctx, std::string_view name) {
  return ResolvePeer([&](const tl::Object& request) { return client.Invoke(ctx, request); }, name);
}

}  // namespace qp::telegram
