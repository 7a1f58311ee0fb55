#include "telegram/names/resolve.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <optional>
#include <string>

#include "log/quote.h"
#include "telegram/names/dialog_name.h"
#include "telegram/names/peer.h"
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

// The page size of the walk over the dialog list: the most that Telegram gives at once.
constexpr int32_t kDialogsPage = 100;
// A guard against a list that never ends: 1,000 pages of 100 dialogs.
constexpr int kMaxDialogPages = 1000;

// The record of `peer` in an answer's user and chat lists, when it can address the peer.
tl::ObjectPtr EntityIn(const tl::Object& answer, const PeerRef& peer) {
  const tl::Vector& list =
      peer.kind == PeerRef::Kind::kUser ? answer.Vec(tl::fields::kUsers) : answer.Vec(tl::fields::kChats);
  tl::ObjectPtr entity = FindEntity(list, peer.Word(), peer.id);
  if (!entity || entity->Bool(tl::fields::kMin) || !entity->Has(tl::fields::kAccessHash)) return nullptr;
  return entity;
}

struct DialogsPosition {
  int32_t date = 0;
  int32_t id = 0;
  tl::ObjectPtr peer;  // id-only input peer
};

// Where the page after `answer` starts: the last dialog of the page whose top message the
// answer carries; nullopt when there is none.
std::optional<DialogsPosition> NextPosition(const tl::Object& answer) {
  const tl::Vector& dialogs = answer.Vec(tl::fields::kDialogs);
  for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
    tl::ObjectPtr d = ObjectOf(*it);
    if (!d) continue;
    const PeerRef peer = PeerRef::FromPeer(d->Obj(tl::fields::kPeer));
    const int32_t top = d->Int(tl::fields::kTopMessage);
    if (peer.IsNone()) continue;
    for (const tl::Value& v : answer.Vec(tl::fields::kMessages)) {
      tl::ObjectPtr m = ObjectOf(v);
      if (!m || m->Int(tl::fields::kId) != top || PeerRef::FromPeer(m->Obj(tl::fields::kPeerId)) != peer) continue;
      return DialogsPosition{m->Int(tl::fields::kDate), top, peer.ToInputPeer(0)};
    }
  }
  return std::nullopt;
}

// Walks one folder's dialog list (folder 0: the main list) until an answer carries `want`.
// Folders met on the way are added to `folders`.
Result<tl::ObjectPtr> WalkFolder(const Invoker& invoke, PeerCache* cache, const PeerRef& want, int32_t folder,
                                 std::set<int32_t>& folders) {
  DialogsPosition at;
  size_t seen = 0;
  for (int page = 0; page < kMaxDialogPages; ++page) {
    tl::Object request(tl::names::kMessagesGetDialogs);
    if (folder != 0) request.Set(tl::fields::kFolderId, folder);
    request.Set(tl::fields::kOffsetDate, at.date)
        .Set(tl::fields::kOffsetId, at.id)
        .Set(tl::fields::kOffsetPeer, at.peer ? at.peer : PeerRef{}.ToInputPeer())
        .Set(tl::fields::kLimit, kDialogsPage)
        .Set(tl::fields::kHash, int64_t{0});
    Result<tl::Value> got = invoke(request);
    QP_TRY(got, "get dialogs");
    tl::ObjectPtr answer = ObjectOf(*got);
    if (!answer || !(answer->Is(tl::names::kMessagesDialogs) || answer->Is(tl::names::kMessagesDialogsSlice))) {
      return tl::ObjectPtr();
    }
    if (cache) cache->RememberAnswer(*answer);
    if (tl::ObjectPtr entity = EntityIn(*answer, want)) return entity;
    const tl::Vector& dialogs = answer->Vec(tl::fields::kDialogs);
    for (const tl::Value& v : dialogs) {
      tl::ObjectPtr d = ObjectOf(v);
      if (!d || !d->Is(tl::names::kDialogFolder)) continue;
      if (tl::ObjectPtr f = d->Obj(tl::fields::kFolder)) folders.insert(f->Int(tl::fields::kId));
    }
    // messages.dialogs holds the whole list; a slice tells how many there are in all.
    seen += dialogs.size();
    if (answer->Is(tl::names::kMessagesDialogs) || dialogs.empty() ||
        seen >= static_cast<size_t>(std::max(answer->Int(tl::fields::kCount), 0))) {
      break;
    }
    std::optional<DialogsPosition> next = NextPosition(*answer);
    if (!next || (next->date == at.date && next->id == at.id && at.peer &&
                  PeerRef::FromInputPeer(next->peer) == PeerRef::FromInputPeer(at.peer))) {
      break;
    }
    at = std::move(*next);
  }
  return tl::ObjectPtr();
}

// A dialog named by kind and id: the kept record, or the dialog list walked until it shows.
Result<ResolvedDialog> ResolveByPeer(const Invoker& invoke, const PeerRef& want, PeerCache* cache) {
  tl::ObjectPtr entity = cache ? cache->Find(want) : nullptr;
  if (want.kind == PeerRef::Kind::kChat) {
    if (!entity) entity = std::make_shared<const tl::Object>(tl::Object(tl::names::kChat).Set(tl::fields::kId, want.id));
    return ResolvedDialog{want.ToInputPeer(), std::move(entity)};
  }
  if (!entity) {
    std::set<int32_t> folders, walked;
    Result<tl::ObjectPtr> found = WalkFolder(invoke, cache, want, 0, folders);
    QP_TRY(found);
    entity = std::move(*found);
    while (!entity && !folders.empty()) {
      const int32_t folder = *folders.begin();
      folders.erase(folders.begin());
      if (folder == 0 || !walked.insert(folder).second) continue;
      found = WalkFolder(invoke, cache, want, folder, folders);
      QP_TRY(found);
      entity = std::move(*found);
    }
  }
  if (!entity) return Error("dialog not found: " + PeerName(want));
  return ResolvedDialog{want.ToInputPeer(entity->Long(tl::fields::kAccessHash)), std::move(entity)};
}

}  // namespace

Result<ResolvedDialog> ResolveDialog(const Invoker& invoke, std::string_view name, PeerCache* cache) {
  Result<DialogName> parsed = ParseDialogName(name);
  QP_TRY(parsed);
  if (parsed->kind == DialogName::Kind::kPeer) return ResolveByPeer(invoke, parsed->peer, cache);
  // What the resolving request carries is kept too.
  const Invoker remembering = [&](const tl::Object& request) -> Result<tl::Value> {
    Result<tl::Value> got = invoke(request);
    if (got && cache) {
      if (tl::ObjectPtr answer = ObjectOf(*got)) cache->RememberAnswer(*answer);
    }
    return got;
  };
  if (parsed->kind == DialogName::Kind::kPhone) return ResolvePhone(remembering, parsed->value);
  return ResolveUsername(remembering, parsed->value);
}

Result<tl::ObjectPtr> ResolvePeer(const Invoker& invoke, std::string_view name) {
  Result<ResolvedDialog> resolved = ResolveDialog(invoke, name);
  QP_TRY(resolved);
  return std::move(resolved->peer);
}

}  // namespace qp::telegram
