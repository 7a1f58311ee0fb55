// What every tool handler answers with: one text item holding the compact JSON of an answer
// record. JSON strings follow the MCP escaping of json::Writer; dates are local wall-clock time.
#pragma once

#include <cstdint>
#include <string>

#include "json/writer.h"
#include "mcp/tool.h"

namespace qp::tools {

// A Telegram date (Unix seconds) as "YYYY-MM-DD hh:mm:ss" in the process's time zone (TZ is
// honoured; it is read once, at the first call).
std::string LocalTime(int64_t unixSeconds);

// The message summary shared by the dialog list and the tools that show messages. Messages of a
// history fill id, who, from, when, text, reply_to and media (see message.h); a dialog's last
// message fills who, when, text, media and is_unread.
struct MessageInfo {
  int64_t id = 0;        // written when not 0
  std::string who;       // written when not empty
  std::string from;      // written when not empty
  std::string when;      // always written
  std::string text;      // written when not empty
  int64_t replyTo = 0;   // written when not 0
  std::string media;     // written when not empty
  bool isUnread = false; // written when true
};

// Writes `info` as one JSON object value, keys in this order: id, who, from, when, text,
// reply_to, media, is_unread.
void WriteMessageInfo(json::Writer& w, const MessageInfo& info);
// The same members into an object that the caller has begun and ends.
void WriteMessageMembers(json::Writer& w, const MessageInfo& info);

// The tool answer holding `json` (the answer record) as its one text item and, for clients
// that read it, as structured content.
inline mcp::ToolResult Answer(std::string json) { return mcp::ToolResult::Json(std::move(json)); }

}  // namespace qp::tools
