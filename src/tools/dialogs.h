// The index of one messages.getDialogs answer and what the dialog list tool makes of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "telegram/names/peer.h"
#include "tl/tl.h"
#include "tools/answer.h"
#include "tools/dialogs_offset.h"
#include "tools/scope.h"

namespace qp::tools {

// One dialog of the list; DescribeDialog's answer too.
struct DialogInfo {
  std::string name;                        // written when not empty
  std::string type;                        // "user", "bot", "chat", "channel" or "unknown"
  std::string title;
  bool forum = false;                      // written when true: a supergroup with topics
  std::optional<MessageInfo> lastMessage;  // written when present
  bool empty = false;                      // written when true
};

// The index of one messages.getDialogs answer.
class DialogsPage {
 public:
  // The index of messages.dialogs or messages.dialogsSlice; any other answer gives an empty
  // index. Entries of the user list that are not `user` are logged at debug level. Cannot fail.
  DialogsPage(const tl::ObjectPtr& answer, bool onlyUnread);

  // The dialogs that pass the filters and lie within `scope`, in Telegram's order. Dialogs that
  // cannot be named are left out with a debug log entry.
  std::vector<DialogInfo> Info(const DialogScope& scope = {}) const;
  // The continuation point after this page, taken from every dialog of the answer.
  DialogsOffset Offset() const;

  // One `dialog` of the answer as the list writes it.
  Result<DialogInfo> DescribeDialog(const tl::Object& dialog) const;
  // The display title and the addressable name (DialogNameOf) of a peer.
  Result<std::pair<std::string, std::string>> TitleAndName(const tl::ObjectPtr& peer) const;
  // "user", "bot", "chat", "channel" or "unknown".
  std::string DialogType(const tl::Object& dialog) const;

 private:
  using EntityMap = std::unordered_map<int64_t, const tl::Object*>;
  // The user, chat or channel record of a peer, nullptr when the answer lacks it.
  const tl::Object* Entity(const telegram::PeerRef& peer) const;
  // The top message of a dialog's peer; null when the answer has none.
  const tl::Object* TopMessage(const tl::ObjectPtr& peer) const;

  tl::Vector dialogList_, messageList_, chatList_, userList_;  // Telegram's order
  // The top messages by their peer_id (kind and id).
  std::unordered_map<telegram::PeerRef, const tl::Object*, telegram::PeerRef::Hash> messages_;
  EntityMap users_, chats_, channels_;
  bool onlyUnread_ = false;
};

// The answer record of tg_dialogs as compact JSON.
std::string EncodeDialogsResponse(const std::vector<DialogInfo>& list, const DialogsOffset& offset);
// The same with the offset's text as given (a sealed one).
std::string EncodeDialogsResponse(const std::vector<DialogInfo>& list, std::string_view offset);

}  // namespace qp::tools
