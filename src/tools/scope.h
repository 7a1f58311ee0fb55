// The dialogs the tools may reach: every dialog, or only those that an allow list names
// (--allow / TG_ALLOW). A dialog outside the list is never read, drafted in or marked read, and
// the dialog list leaves it out.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "telegram/invoker.h"
#include "telegram/names/resolve.h"
#include "tools/dialogs_offset.h"
#include "tl/tl.h"

namespace qp::tools {

class DialogScope {
 public:
  // Every dialog.
  DialogScope() = default;

  // The dialogs of a comma-separated list. Each entry, with white space around it removed, is a
  // dialog name as the tools take it (a username with or without "@", a public link to one, a
  // contact's phone number, or a dialog by kind and id: "user(<id>)", "chat(<id>)",
  // "channel(<id>)", as the dialog list names dialogs without a username).
  // Blank entries are skipped; the empty text leaves every dialog reachable, while a text of
  // separators and white space alone is refused: "lists no dialog (an empty or unset list
  // allows every dialog)". Other errors: "invalid entry <entry as log::Quoted>: <the name's
  // own error>", or "... : has no digits" for a phone number without any.
  static Result<DialogScope> Parse(std::string_view list);

  // Whether a list is in force.
  bool restricted() const { return restricted_; }
  // With a list, the seal of the dialog list's offsets (made with the list, one per process);
  // null without one.
  const OffsetSeal* offsetSeal() const { return seal_.get(); }
  // Whether `name`, as a tool was asked for it, matches an entry: a username without regard to
  // case (links count as their username), a phone number by its digits, a kind and id exactly.
  bool AllowsName(std::string_view name) const;
  // Whether an entity as Telegram sends it matches an entry: a `user`'s or `channel`'s
  // username or any of its further usernames without regard to case, a `user`'s phone number,
  // the kind and id of any of them (so that an entry in either form admits the dialog under
  // both names). Always true when no list is in force.
  bool AllowsEntity(const tl::Object& entity) const;

 private:
  // The ids of the entries of one kind.
  const std::set<int64_t>& IdsOf(telegram::PeerRef::Kind kind) const;
  std::set<int64_t>& Ids(telegram::PeerRef::Kind kind);

  bool restricted_ = false;
  std::shared_ptr<const OffsetSeal> seal_;
  std::set<std::string> usernames_;  // lower case
  std::set<std::string> phones_;     // digits
  std::set<int64_t> chats_, users_, channels_;
};

// The input peer of the dialog `name` (telegram::ResolvePeer's requests) when `scope` lets it
// through: the name matches an entry, or the resolved entity does. Errors: the resolution's
// errors behind "failed to resolve name" when the name itself is allowed or no list is in
// force; otherwise "dialog not allowed: <name without surrounding white space> (see TG_ALLOW)"
// (kind kDenied), also when the name does not resolve, so that the answer tells nothing about
// dialogs outside the list (not even whether a phone number is a contact's).
// With `cache`, resolution uses and fills it (telegram::ResolveDialog).
Result<telegram::ResolvedDialog> ResolveDialogInScope(const DialogScope& scope, const telegram::Invoker& invoke,
                                                      std::string_view name, telegram::PeerCache* cache = nullptr);
Result<tl::ObjectPtr> ResolveInScope(const DialogScope& scope, const telegram::Invoker& invoke,
                                     std::string_view name, telegram::PeerCache* cache = nullptr);

}  // namespace qp::tools
