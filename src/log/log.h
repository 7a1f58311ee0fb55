// The process-wide logger. Every event has a level, fields in the order they were added and a
// message; finishing an event writes it at once, whole, with a single write. No level is
// filtered out.
//
//   qp::log::Info().Str("phone", phone).Int("app-id", id).Msg("Authenticate with Telegram");
//   qp::log::Err(status).Msg("Check SendDraft: FAIL");   // error event, or info when ok
//   qp::log::Fatal().Err(error).Msg("Failed to get home dir");   // writes, then exit(1)
//
// Only main logs fatal events: code below it returns its error instead of ending the process.
//
// The output is the console form on standard error until start-up switches it (once, before
// any other thread exists) to the JSON form in a debug log file. Events may be finished from
// any thread; writes are serialised so lines never interleave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qp::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

struct Field {
  enum class Kind { kText, kInt, kRawJson, kError };
  Kind kind = Kind::kText;
  std::string key;
  std::string text;  // the text, the raw JSON bytes or the error's text
  int64_t number = 0;
  // kRawJson: what the JSON form writes instead of `text`, when set (a form for the file).
  std::optional<std::string> fileText;
};

// A finished event.
struct Record {
  Level level = Level::kInfo;
  std::vector<Field> fields;
  std::string message;
  int64_t time = 0;  // seconds since the Unix epoch, taken when the event is finished
};

// An event being built. Dropping it unfinished writes nothing.
class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) = default;
  Event& operator=(Event&&) = default;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  // `json` is written as it is to the debug log file; the console shows it re-encoded.
  Event& RawJson(std::string_view key, std::string_view json);
  // As above, but the debug log file gets `inFile` instead of `json` (one line, without the
  // secrets a person at the terminal needs to see but a log file must not keep).
  Event& RawJson(std::string_view key, std::string_view json, std::string_view inFile);
  // The error's text under the key "error".
  Event& Err(const qp::Error& error);

  // Finish with a message (may be empty). An event of level kFatal is written, the output
  // closed and the process ended with exit status 1: these do not return for it (FatalEvent
  // says so to the compiler).
  void Msg(std::string_view message);
  void Msgf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Send() { Msg({}); }

 private:
  Record record_;
  bool finished_ = false;
};

// The event that ends the program: finishing it writes it, closes the output and exits with
// status 1.
class FatalEvent {
 public:
  FatalEvent& Err(const qp::Error& error) {
    event_.Err(error);
    return *this;
  }
  [[noreturn]] void Msg(std::string_view message);

 private:
  Event event_{Level::kFatal};
};

Event Debug();
Event Info();
Event Warn();
Event Error();
FatalEvent Fatal();
// An error-level event carrying `error` in its error field.
Event Err(const qp::Error& error);
// As above for a failed status; an info-level event without an error field for success.
Event Err(const qp::Status& status);

// Where events go. The default, before any of these is called, is the console form on
// standard error, coloured unless NO_COLOR is set to a non-empty value.
void UseConsole(int fd, bool color);
// JSON lines to `fd`, which the logger then owns (closed by a fatal event).
void UseJson(int fd);
// Opens `path` for appending (created with mode 0600 when missing, never truncated) and makes
// it the JSON-lines output. Does not wait for a FIFO's reader: without one, fails at once.
qp::Status UseFile(const std::string& path);
// Colours are on unless the environment variable NO_COLOR is set and not empty.
bool ColorFromEnvironment();

// The two forms of an event, each one line ending in a line break (a raw JSON field with line
// breaks makes the JSON form span several lines).
std::string FormatJson(const Record& record);
// Times are shown in the local time zone.
std::string FormatConsole(const Record& record, bool color);

}  // namespace qp::log
