// The session file: the account's MTProto login kept between runs, as compact JSON.
// Writes are atomic (temporary file in the same directory, flush, rename), so no reader ever
// meets a cut or empty file, and every write holds a lock that all processes take, so no save
// replaces a file another run wrote after this one read it.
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

// How a run starts from the session file.
enum class SessionStart {
  // A tool call: the file must hold a session. Without one the run fails before it connects,
  // and nothing is made or written. No key is ever made.
  kExisting,
  // The login: without a session (or when the data centre does not know the stored key) a new
  // key is made; the one save at the end of a successful login creates the file.
  kMayCreate,
  // The login with --new: a new key whatever the file holds (even a file that does not
  // decode). The file is read only to notice whether another run replaces it meanwhile.
  kFresh,
};

class SessionFileStore {
 public:
  explicit SessionFileStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // nullopt when absent (no file, empty file, Version other than 1). Errors read
  // "load: read: <system text naming the path>" or "unmarshal: <reader message>". Only a
  // regular file of at most 1 MiB is read: "read <path>: not a regular file", "read <path>:
  // file too large". Remembers what it found, for Save.
  Result<std::optional<SessionRecord>> Load();
  // Writes the whole file text atomically: a temporary file in the same directory, written
  // with mode 0600, flushed to disk and renamed over the file (over a symbolic link's target).
  // Temporary files that killed writers left behind are removed on the way. Load and Store
  // refuse a path that is a symbolic link to a file of another user: "<path>: link target
  // owned by another user". Holds the file's lock (see Save) while it writes.
  Status Store(std::string_view text);
  // Whether a save could take the file's lock now (the lock file is made when missing; the
  // session file is not touched): a login checks it before anything is authorized. Errors as
  // Store's.
  Status CheckWritable() const;
  // The identity of the file the path names now (through a symbolic link); nullopt when there
  // is none.
  std::optional<FileIdentity> Identity() const;

 private:
  friend Result<SessionState> Restore(SessionFileStore&, int32_t, SessionStart);
  friend Status Save(SessionFileStore&, const SessionState&, const ConfigRecord&);

  // What a run saw in the file, so that a save can tell whether another run wrote it since.
  struct Mark {
    enum class Kind { kNoSession, kKeyId, kUndecodable };
    Kind kind = Kind::kNoSession;
    Bytes value;  // kKeyId: the AuthKeyID (empty when null); kUndecodable: the whole text
    bool operator==(const Mark&) const = default;
  };
  struct Read;
  // One read of the file: I/O errors only; a text that does not decode comes back in Read.
  Result<Read> ReadNow() const;

  std::string path_;
  // What the file held when this store last loaded or saved it; unset before the first.
  std::optional<Mark> known_;
};

// Restore: the session state for a run. A missing or empty file (or one of another version)
// gives an empty state on `defaultDc` for kMayCreate, and for kExisting fails with
// "session file not found(<path>): run quillpost auth to log in" (no file, or a link to none) or
// "no session in session file(<path>): run quillpost auth to log in". kFresh always gives the
// empty state. Errors otherwise: "load: <Load error>" or "corrupted key".
Result<SessionState> Restore(SessionFileStore& store, int32_t defaultDc,
                             SessionStart start = SessionStart::kMayCreate);
// Save: merges state and configuration into the file. Every save, in every process, holds an
// exclusive lock (flock) on "<file>.lock" beside the file (the target of a link) from reading
// the file to the rename. A file that changed since the store last loaded or saved it (another
// run logged in meanwhile, or removed it) is left as it is: "session file changed since it was
// loaded". The Telegram client ignores a failed save unless told to require saves.
Status Save(SessionFileStore& store, const SessionState& state, const ConfigRecord& config);

// The key id the file holds now; nullopt when it holds no session. The login checks with it
// that the key it logged in is the one on disk when it reports success.
Result<std::optional<Bytes>> KeyIdOnDisk(const std::string& path);

}  // namespace qp::telegram
