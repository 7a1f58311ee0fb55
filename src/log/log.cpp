#include "log/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <atomic>
#include <mutex>

#include "os/file.h"
#include "os/system.h"

namespace qp::log {
namespace {

enum class Form { kConsole, kJson };

// Chosen at start-up before other threads exist; read by every event.
struct Output {
  std::mutex mu;  // serialises writes
  int fd = os::kStderr;
  Form form = Form::kConsole;
  std::atomic<int> color{-1};  // -1: not decided yet, taken from the environment on first use
};

Output& TheOutput() {
  static Output output;
  return output;
}

// Formats and writes one finished event; a fatal one also ends the process.
void Write(Record& record) {
  Output& output = TheOutput();
  record.time = static_cast<int64_t>(::time(nullptr));
  Form form;
  {
    std::lock_guard lock(output.mu);
    form = output.form;
  }
  std::string line;
  if (form == Form::kJson) {
    line = FormatJson(record);
  } else {
    int color = output.color.load();
    if (color < 0) output.color.store(color = ColorFromEnvironment() ? 1 : 0);
    line = FormatConsole(record, color == 1);
  }

  std::unique_lock lock(output.mu);
  if (int err = os::WriteAll(output.fd, line); err != 0) {
    std::string report = "log: could not write event: ";
    report.append(os::ErrorText(err)).push_back('\n');
    os::WriteAll(os::kStderr, report);
  }
  if (record.level == Level::kFatal) {
    // The lock stays held: no event of another thread follows the fatal one.
    if (output.fd != os::kStderr) os::CloseFd(output.fd);
    fflush(nullptr);
    os::ExitNow(1);
  }
}

}  // namespace

Event::Event(Level level) { record_.level = level; }

Event& Event::Str(std::string_view key, std::string_view value) {
  record_.fields.push_back({Field::Kind::kText, std::string(key), std::string(value), 0, {}});
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  record_.fields.push_back({Field::Kind::kInt, std::string(key), {}, value, {}});
  return *this;
}

Event& Event::RawJson(std::string_view key, std::string_view json) {
  record_.fields.push_back({Field::Kind::kRawJson, std::string(key), std::string(json), 0, {}});
  return *this;
}

Event& Event::RawJson(std::string_view key, std::string_view json, std::string_view inFile) {
  record_.fields.push_back({Field::Kind::kRawJson, std::string(key), std::string(json), 0, std::string(inFile)});
  return *this;
}

Event& Event::Err(const qp::Error& error) {
  record_.fields.push_back({Field::Kind::kError, "error", error.text, 0, {}});
  return *this;
}

void Event::Msg(std::string_view message) {
  if (finished_) return;
  finished_ = true;
  record_.message = message;
  Write(record_);
}

void Event::Msgf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    message.resize(static_cast<size_t>(n) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(n));
  }
  va_end(args);
  Msg(message);
}

Event Debug() { return Event(Level::kDebug); }
Event Info() { return Event(Level::kInfo); }
Event Warn() { return Event(Level::kWarn); }
Event Error() { return Event(Level::kError); }
FatalEvent Fatal() { return FatalEvent(); }

void FatalEvent::Msg(std::string_view message) {
  event_.Msg(message);
  os::ExitNow(1);  // not reached: writing a fatal event ends the process
}

Event Err(const qp::Error& error) { return std::move(Event(Level::kError).Err(error)); }

Event Err(const qp::Status& status) {
  if (status.ok()) return Info();
  return Err(status.error());
}

void UseConsole(int fd, bool color) {
  Output& output = TheOutput();
  std::lock_guard lock(output.mu);
  output.fd = fd;
  output.form = Form::kConsole;
  output.color.store(color ? 1 : 0);
}

void UseJson(int fd) {
  Output& output = TheOutput();
  std::lock_guard lock(output.mu);
  output.fd = fd;
  output.form = Form::kJson;
}

qp::Status UseFile(const std::string& path) {
  // 0600, not 0666: the file receives the API hash and the phone number. Opening never
  // waits: a FIFO without a reader fails at once (ENXIO) instead of blocking start-up; once
  // open, writes block as they do on the console.
  Result<int> fd = os::OpenAppend(path);
  QP_TRY(fd);
  UseJson(*fd);
  return {};
}

bool ColorFromEnvironment() {
  const char* noColor = getenv("NO_COLOR");
  return noColor == nullptr || *noColor == '\0';
}

}  // namespace qp::log
