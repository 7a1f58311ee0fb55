/*
 * Decides which dialogs may be reached and resolves names under that rule. Parse sorts the entries
 * of a list into lower-cased usernames, phone digits and one id set per kind. AllowsName and
 * AllowsEntity bring their input to the same forms before looking it up, so both sides must change
 * together. ResolveDialogInScope tests the name, resolves it, and tests the resolved entity when
 * the name alone did not match.
 */
#include "tools/scope.h"

#include <optional>
#include <utility>

#include "common/space.h"
#include "log/quote.h"
#include "telegram/names/dialog_name.h"
#include "telegram/names/peer_cache.h"
#include "telegram/names/resolve.h"
#include "tl/names.h"

namespace qp::tools {
namespace {

// Folds A to Z and leaves other bytes alone, whatever the locale, so stored and looked-up
// usernames fold alike.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Digits(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out.push_back(c);
  }
  return out;
}

}  // namespace

Result<DialogScope> DialogScope::Parse(std::string_view list) {
  DialogScope scope;
  size_t start = 0;
  // The bound includes size() so that the text after the last comma is handled too: for "a," the
  // second pass starts at 2, finds a blank entry and moves start to 3, which ends the loop.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = TrimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    scope.restricted_ = true;
    // Tried first, since the username rules reject the parentheses of "chat(3001)". A malformed
    // form such as "chat(12x)" falls through and gets the name parser's error.
    if (std::optional<telegram::PeerRef> peer = telegram::ParsePeerName(entry)) {
      scope.Ids(peer->kind).insert(peer->id);
      continue;
    }
    const std::string prefix = "invalid entry " + log::Quoted(entry);
    Result<telegram::DialogName> name = telegram::ParseDialogName(entry);
    QP_TRY(name, prefix);
    if (name->kind == telegram::DialogName::Kind::kPhone) {
      if (name->value.empty()) return Error(ErrorKind::kUsage, prefix + ": has no digits");
      scope.phones_.insert(name->value);
    } else {
      scope.usernames_.insert(Lower(name->value));
    }
  }
  // Separators alone are a list written wrong, not the unset one: they must not open every
  // dialog.
  if (!scope.restricted_ && !list.empty()) {
    return Error(ErrorKind::kUsage, "lists no dialog (an empty or unset list allows every dialog)");
  }
  if (scope.restricted_) scope.seal_ = std::make_shared<const OffsetSeal>();
  return scope;
}

bool DialogScope::AllowsName(std::string_view name) const {
  if (!restricted_) return true;
  name = TrimSpace(name);
  if (std::optional<telegram::PeerRef> peer = telegram::ParsePeerName(name)) {
    return IdsOf(peer->kind).contains(peer->id);
  }
  Result<telegram::DialogName> parsed = telegram::ParseDialogName(name);
  if (!parsed) return false;
  if (parsed->kind == telegram::DialogName::Kind::kPhone) {
    return !parsed->value.empty() && phones_.contains(parsed->value);
  }
  return usernames_.contains(Lower(parsed->value));
}

bool DialogScope::AllowsEntity(const tl::Object& entity) const {
  if (!restricted_) return true;
  const telegram::PeerRef peer = telegram::PeerOfEntity(entity);
  if (peer.kind == telegram::PeerRef::Kind::kNone) return false;
  if (IdsOf(peer.kind).contains(peer.id)) return true;
  // Basic groups are listed by id alone, so the username and phone checks below do not concern
  // them.
  if (peer.kind == telegram::PeerRef::Kind::kChat) return false;
  auto allowedUsername = [&](std::string_view username) {
    return !username.empty() && usernames_.contains(Lower(username));
  };
  if (allowedUsername(entity.Str(tl::fields::kUsername))) return true;
  for (const tl::Value& v : entity.Vec(tl::fields::kUsernames)) {
    const tl::ObjectPtr* u = v.AsObject();
    if (u && *u && (*u)->Is(tl::names::kUsername) && allowedUsername((*u)->Str(tl::fields::kUsername))) return true;
  }
  // Telegram writes a phone number as bare digits; a hidden one is absent, never a match.
  if (entity.Is(tl::names::kUser)) {
    const std::string digits = Digits(entity.Str(tl::fields::kPhone));
    if (!digits.empty() && phones_.contains(digits)) return true;
  }
  return false;
}

// kNone would land in the default case and be looked up among the basic groups, which is why
// AllowsEntity returns before asking for it.
const std::set<int64_t>& DialogScope::IdsOf(telegram::PeerRef::Kind kind) const {
  switch (kind) {
    case telegram::PeerRef::Kind::kUser: return users_;
    case telegram::PeerRef::Kind::kChannel: return channels_;
    default: return chats_;
  }
}

std::set<int64_t>& DialogScope::Ids(telegram::PeerRef::Kind kind) {
  // The mapping from kind to set is kept in the const overload alone. Casting const away is
  // allowed because the sets belong to this non-const object.
  return const_cast<std::set<int64_t>&>(std::as_const(*this).IdsOf(kind));
}

Result<telegram::ResolvedDialog> ResolveDialogInScope(const DialogScope& scope, const telegram::Invoker& invoke,
                                                      std::string_view name, telegram::PeerCache* cache) {
  const bool nameAllowed = scope.AllowsName(name);
  // Resolution runs even for a name that matches no entry, because the resolved entity may still
  // match, as when an alias leads to a listed user.
  Result<telegram::ResolvedDialog> resolved = telegram::ResolveDialog(invoke, name, cache);
  if (nameAllowed) {
    QP_TRY(resolved, "failed to resolve name");
    return std::move(*resolved);
  }
  // A result without an entity leaves nothing to compare with the list, so it is refused like a
  // failed resolution.
  if (resolved && resolved->entity && scope.AllowsEntity(*resolved->entity)) {
    return std::move(*resolved);
  }
  return Error(ErrorKind::kDenied,
               "dialog not allowed: " + std::string(TrimSpace(name)) + " (see TG_ALLOW)");
}

Result<tl::ObjectPtr> ResolveInScope(const DialogScope& scope, const telegram::Invoker& invoke,
                                     std::string_view name, telegram::PeerCache* cache) {
  Result<telegram::ResolvedDialog> resolved = ResolveDialogInScope(scope, invoke, name, cache);
  QP_TRY(resolved);
  return std::move(resolved->peer);
}

}  // namespace qp::tools
