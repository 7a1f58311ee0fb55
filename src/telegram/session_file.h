// The session file: the account's MTProto login kept between runs, as compact JSON.
// Writes are atomic (temporary file in the same directory, flush, rename) and every Load and
// Store also holds one process-wide lock, so no reader ever meets a cut or empty file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::telegram {

struct DcOptionRecord {
  uint32_t flags = 0;
  bool ipv6 = false;
  bool mediaOnly = false;
  bool tcpoOnly = false;
  bool cdn = false;
  bool isStatic = false;
  bool thisPortOnly = false;
  int32_t id = 0;
  std::string ipAddress;
  int32_t port = 0;
  std::optional<Bytes> secret;
};

struct ConfigRecord {
  bool blockedMode = false;
  bool forceTryIpv6 = false;
  int32_t date = 0;
  int32_t expires = 0;
  bool testMode = false;
  int32_t thisDc = 0;
  std::optional<std::vector<DcOptionRecord>> dcOptions;  // absent -> null
  std::string dcTxtDomainName;
  int32_t tmpSessions = 0;
  int32_t webfileDcId = 0;
};

struct SessionRecord {
  ConfigRecord config;
  int32_t dc = 0;
  std::string addr;
  std::optional<Bytes> authKey;    // absent -> null
  std::optional<Bytes> authKeyId;  // absent -> null
  int64_t salt = 0;
};

// What a Telegram client starts from.
struct SessionState {
  int32_t dc = 0;
  Bytes authKey;    // 256 bytes, all zero without a session
  Bytes authKeyId;  // 8 bytes, all zero without a session
  int64_t salt = 0;
  bool HasKey() const;
};

// The whole file text: {"Version":1,"Data":{...}} compact, keys in table order.
std::string EncodeSessionFile(const SessionRecord& record);
// The record of a file text; nullopt for an empty text or a Version other than 1. Keys match
// in any letter case (an exact spelling wins over another one), unknown keys are ignored and
// null leaves a field empty. Malformed JSON, a wrong JSON type or bad base64 is an error
// (the reader's message, without the "unmarshal" prefix that Load adds).
Result<std::optional<SessionRecord>> DecodeSessionFile(std::string_view text);

// What tells one version of a file from another without reading it: every save renames a new
// file over the old one, and any other writer changes its size or modification time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNanos = 0;
  bool operator==(const FileIdentity&) const = default;
};

class SessionFileStore {
 public:
  explicit SessionFileStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // nullopt when absent (no file, empty file, Version other than 1). Errors read
  // "load: read: <system text naming the path>" or "unmarshal: <reader message>". Only a
  // regular file of at most 1 MiB is read: "read <path>: not a regular file", "read <path>:
  // file too large". Remembers the key id it found, for Save.
  Result<std::optional<SessionRecord>> Load();
  // Writes the whole file text atomically: a temporary file in the same directory, written
  // with mode 0600, flushed to disk and renamed over the file (over a symbolic link's target).
  // Temporary files that killed writers left behind are removed on the way. Load and Store
  // refuse a path that is a symbolic link to a file of another user: "<path>: link target
  // owned by another user".
  Status Store(std::string_view text);
  // The identity of the file the path names now (through a symbolic link); nullopt when there
  // is none.
  std::optional<FileIdentity> Identity() const;

 private:
  friend Status Save(SessionFileStore&, const SessionState&, const ConfigRecord&);

  std::string path_;
  // The key id in the file when this store last loaded or saved it (nullopt: no file or no
  // key); unset before the first Load or Save.
  std::optional<std::optional<Bytes>> knownKeyId_;
};

// Restore: the session state for a run. Absent gives an empty state on `defaultDc`.
// Errors: "load: <Load error>" or "corrupted key".
Result<SessionState> Restore(SessionFileStore& store, int32_t defaultDc);
// Save: merges state and configuration into the file. A file whose key changed since the store
// last loaded or saved it (another run logged in meanwhile, or removed it) is left as it is:
// "session file changed since it was loaded". The Telegram client ignores a failed save unless
// told to require saves.
Status Save(SessionFileStore& store, const SessionState& state, const ConfigRecord& config);

}  // namespace qp::telegram
