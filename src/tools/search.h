// The search tool: messages found in one dialog (messages.search) or across the account
// (messages.searchGlobal), each with the name of its dialog.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/answer.h"
#include "tools/search_offset.h"

namespace qp::tools {

// One found message: its dialog's name as the dialog list gives it, and the summary that
// tg_dialog gives of it (DescribeMessage).
struct FoundMessage {
  std::string dialog;
  MessageInfo info;
};

// The answer record of tg_search as compact JSON: messages, then offset when not empty.
std::string EncodeSearchResponse(const std::vector<FoundMessage>& messages, const std::string& offset);

}  // namespace qp::tools
