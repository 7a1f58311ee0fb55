// The index of one messages.getHistory answer and what the history tool makes of it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "tl/tl.h"
#include "tools/answer.h"

namespace qp::tools {

// Users of an answer by id.
using UserIndex = std::unordered_map<int64_t, const tl::Object*>;

// The summary of one `message` as the history tool gives it: the sender's username (when the
// sender is a user of `users`), the date, the whole text.
MessageInfo HistoryMessageInfo(const tl::Object& message, const UserIndex& users);

class history {
 public:
  // One summary per `message` of the page, in Telegram's order (service and empty messages
  // are skipped); texts are whole and is_unread is never set.
  std::vector<MessageInfo> Info() const;
  // The ID of the page's last `message`, or 0 when it has none.
  int64_t Offset() const;

 private:
  tl::Vector messages_, userList_;
  UserIndex users_;
  friend Result<history> newHistory(const tl::ObjectPtr& answer);
};

// Accepts messages.messages, messages.messagesSlice and messages.channelMessages; any other
// answer fails with "unexpected type: <TL name>".
Result<history> newHistory(const tl::ObjectPtr& answer);

// The answer record of tg_dialog as compact JSON.
std::string EncodeHistoryResponse(const std::vector<MessageInfo>& messages, int64_t offset);

}  // namespace qp::tools
