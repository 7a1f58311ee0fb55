// tg_dialog: the index of one page of a dialog's or a thread's messages (the answer of
// messages.getHistory or messages.getReplies) and what the tool makes of it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "tl/tl.h"
#include "tools/answer.h"
#include "tools/message.h"

namespace qp::tools {

// The index of one page of messages.
class HistoryPage {
 public:
  // Accepts messages.messages, messages.messagesSlice and messages.channelMessages (also the
  // answer of messages.getReplies); any other answer fails with "unexpected type: <TL name>".
  static Result<HistoryPage> FromAnswer(const tl::ObjectPtr& answer);

  // One summary per `message` of the page (DescribeMessage), in Telegram's order (service and
  // empty messages are skipped); texts are whole and is_unread is never set.
  std::vector<MessageInfo> Info(MessageView view = {}) const;
  // The ID of the page's last `message`, or 0 when it has none.
  int64_t Offset() const;
  // The account's own record for outgoing messages without a sender, when the answer lacks it.
  void SetSelf(tl::ObjectPtr self) { entities_.SetSelf(std::move(self)); }

 private:
  tl::Vector messages_;
  Entities entities_;
};

// The answer record of tg_dialog as compact JSON.
std::string EncodeHistoryResponse(const std::vector<MessageInfo>& messages, int64_t offset);

}  // namespace qp::tools
