// The JSON form (debug log file) and the console form (standard error) of an event.

#include <algorithm>

#include "json/escape.h"
#include "log/console_json.h"
#include "log/log.h"
#include "log/quote.h"
#include "os/system.h"

namespace qp::log {
namespace {

// FormatConsole compares keys with this, not kinds, so a plain text field named "error" also moves
// to the front and gets the bold red value.
constexpr std::string_view kErrorKey = "error";

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  return "info";
}

// Colour codes: dark grey, red, green, yellow, cyan, bold.
constexpr int kGrey = 90, kRed = 31, kGreen = 32, kYellow = 33, kCyan = 36, kBold = 1;

// The closing sequence resets every attribute, not only the one set here, so text that already
// holds a coloured piece loses the outer colour after that piece.
void AppendColored(std::string& out, std::string_view text, int color, bool enabled) {
  if (!enabled) {
    out.append(text);
    return;
  }
  out.append("\x1b[").append(std::to_string(color)).append("m");
  out.append(text);
  out.append("\x1b[0m");
}

// 12-hour clock without a leading zero: 9:05PM, 12:30AM.
std::string KitchenTime(int64_t unixSeconds) {
  // If the local time cannot be had, a default CivilTime takes its place, so the event is still
  // printed.
  const os::CivilTime local = os::LocalTime(unixSeconds).value_or(os::CivilTime{});
  // Hours 0 and 12 both leave remainder 0 and are shown as 12; hour 21 gives 9 with PM.
  int hour = local.hour % 12;
  char buf[16];
  snprintf(buf, sizeof buf, "%d:%02d%s", hour == 0 ? 12 : hour, local.minute,
           local.hour < 12 ? "AM" : "PM");
  return buf;
}

std::string ConsoleText(std::string_view text) {
  return NeedsQuotes(text) ? Quoted(text) : std::string(text);
}

}  // namespace

std::string FormatJson(const Record& record) {
  std::string out = "{\"level\":\"";
  out.append(LevelWord(record.level)).append("\"");
  for (const Field& field : record.fields) {
    out.push_back(',');
    json::AppendString(out, field.key, json::Escape::kLog);
    out.push_back(':');
    switch (field.kind) {
      case Field::Kind::kText:
      case Field::Kind::kError: json::AppendString(out, field.text, json::Escape::kLog); break;
      case Field::Kind::kInt: out.append(std::to_string(field.number)); break;
      // Raw JSON goes out unescaped, so the event is valid JSON only if the caller's bytes are. A
      // fileText that is set wins even when it is empty.
      case Field::Kind::kRawJson: out.append(field.fileText ? *field.fileText : field.text); break;
    }
  }
  out.append(",\"time\":").append(std::to_string(record.time));
  if (!record.message.empty()) {
    out.append(",\"message\":");
    json::AppendString(out, record.message, json::Escape::kLog);
  }
  out.append("}\n");
  return out;
}

std::string FormatConsole(const Record& record, bool color) {
  std::string out;
  AppendColored(out, KitchenTime(record.time), kGrey, color);
  out.push_back(' ');
  switch (record.level) {
    case Level::kDebug: out.append("DBG"); break;
    case Level::kInfo: AppendColored(out, "INF", kGreen, color); break;
    case Level::kWarn: AppendColored(out, "WRN", kYellow, color); break;
    case Level::kError: AppendColored(out, "ERR", kRed, color); break;
    case Level::kFatal: AppendColored(out, "FTL", kRed, color); break;
  }
  if (!record.message.empty()) {
    out.push_back(' ');
    AppendColored(out, record.message, kBold, color && record.level != Level::kDebug);
  }

  // Keys in byte order with the error first; a key given twice shows its last value.
  std::vector<const Field*> fields;
  for (const Field& field : record.fields) {
    // The line already opens with the event's own time, level and message, so fields with these
    // names are dropped here, though FormatJson writes them.
    if (field.key == "level" || field.key == "time" || field.key == "message") continue;
    fields.push_back(&field);
  }
  // false sorts before true, so the pair of the error key comes first and the other keys follow by
  // their bytes.
  auto rank = [](const Field* f) { return std::pair(f->key != kErrorKey, std::string_view(f->key)); };
  std::stable_sort(fields.begin(), fields.end(),
                   [&](const Field* a, const Field* b) { return rank(a) < rank(b); });
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& field = *fields[i];
    // Equal keys are neighbours after the sort, and its stability keeps them in the order they
    // were added. Skipping all but the last of a run therefore leaves the newest value: k=1 then
    // k=2 prints only k=2.
    if (i + 1 < fields.size() && fields[i + 1]->key == field.key) continue;
    std::string value;
    switch (field.kind) {
      case Field::Kind::kText:
      case Field::Kind::kError: value = ConsoleText(field.text); break;
      case Field::Kind::kInt: value = std::to_string(field.number); break;
      // The console takes text even when fileText is set; only the JSON form uses the replacement.
      case Field::Kind::kRawJson: value = ConsoleRawJson(field.text); break;
    }
    out.push_back(' ');
    AppendColored(out, field.key + "=", kCyan, color);
    if (field.key == kErrorKey && color) {
      std::string bold;
      AppendColored(bold, value, kBold, true);
      AppendColored(out, bold, kRed, true);
    } else {
      out.append(value);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace qp::log
