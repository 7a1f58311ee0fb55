#include "tools/answer.h"

#include <time.h>

#include <cstdio>
#include <mutex>

namespace qp::tools {

std::string LocalTime(int64_t unixSeconds) {
  static std::once_flag zoneRead;
  std::call_once(zoneRead, [] { tzset(); });
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm parts {};
  if (!localtime_r(&t, &parts)) return "0000-00-00 00:00:00";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

void WriteMessageInfo(json::Writer& w, const MessageInfo& info) {
  w.BeginObject();
  if (!info.who.empty()) w.Key("who").String(info.who);
  w.Key("when").String(info.when);
  if (!info.text.empty()) w.Key("text").String(info.text);
  if (info.isUnread) w.Key("is_unread").Bool(true);
  w.EndObject();
}

}  // namespace qp::tools
