/*
 * Formats dates and writes message summaries as JSON, leaving out members that hold their default
 * value, except the date.
 */
#include "tools/answer.h"

#include <cstdio>

#include "os/system.h"

namespace qp::tools {

std::string LocalTime(int64_t unixSeconds) {
  std::optional<os::CivilTime> parts = os::LocalTime(unixSeconds);
  if (!parts) return "0000-00-00 00:00:00";
  // The usual result takes 19 characters and a terminator; snprintf cuts off anything beyond the
  // buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts->year, parts->month,
                parts->day, parts->hour, parts->minute, parts->second);
  return text;
}

void WriteMessageInfo(json::Writer& w, const MessageInfo& info) {
  w.BeginObject();
  WriteMessageMembers(w, info);
  w.EndObject();
}

// Does not begin or end an object, so a caller can put members of its own before or after these.
void WriteMessageMembers(json::Writer& w, const MessageInfo& info) {
  if (info.id != 0) w.Key("id").Int(info.id);
  if (!info.who.empty()) w.Key("who").String(info.who);
  if (!info.from.empty()) w.Key("from").String(info.from);
  w.Key("when").String(info.when);
  if (!info.text.empty()) w.Key("text").String(info.text);
  if (info.replyTo != 0) w.Key("reply_to").Int(info.replyTo);
  if (!info.media.empty()) w.Key("media").String(info.media);
  if (info.isUnread) w.Key("is_unread").Bool(true);
}

}  // namespace qp::tools
