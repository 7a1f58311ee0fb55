// The session file: decoding, encoding and atomic replacement on disk.
#include "telegram/connection/session_file.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>
#include <type_traits>
#include <variant>

#include "crypto/crypto.h"
#include "json/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "os/file.h"
#include "os/system.h"

namespace qp::telegram {
namespace {

using json::Kind;
using json::Value;

constexpr size_t kAuthKeySize = 256;
constexpr size_t kAuthKeyIdSize = 8;

// Orders every Load and Store of the process. Writes are atomic on their own; the lock also
// keeps one Save's read-modify-write from interleaving with another's.
std::mutex& FileMutex() {
  static std::mutex mu;
  return mu;
}

// ---- decoding ---------------------------------------------------------------------------

// The member for `key`: the last one spelled exactly so, else the last one matching in any
// letter case.
const Value* Member(const Value& object, std::string_view key) {
  for (auto it = object.members.rbegin(); it != object.members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return object.Find(key);
}

bool IsInt(const Value& v) { return v.IsInt(); }
bool IsBool(const Value& v) { return v.kind == Kind::kBool; }
bool IsString(const Value& v) { return v.IsString(); }
bool IsArray(const Value& v) { return v.kind == Kind::kArray; }
bool IsObject(const Value& v) { return v.IsObject(); }

// ---- the field tables ---------------------------------------------------------------------

// One table per record gives the JSON key and the member of each field, in the order the file
// writes them, and where the record stands in the file (for error texts); the reader and the
// writer below both walk it.
template <class R>
using FieldMember = std::variant<bool R::*, int32_t R::*, uint32_t R::*, int64_t R::*, std::string R::*,
                                 std::optional<Bytes> R::*, ConfigRecord R::*,
                                 std::optional<std::vector<DcOptionRecord>> R::*>;
template <class R>
struct FileField {
  const char* key;
  FieldMember<R> member;
};
template <class R>
struct Table {
  const char* path;
  std::span<const FileField<R>> fields;
};

using Dc = DcOptionRecord;
using Cfg = ConfigRecord;
using Sr = SessionRecord;
constexpr FileField<Dc> kDcOptionFields[] = {
    {"Flags", &Dc::flags}, {"Ipv6", &Dc::ipv6}, {"MediaOnly", &Dc::mediaOnly}, {"TCPObfuscatedOnly", &Dc::tcpoOnly},
    {"CDN", &Dc::cdn}, {"Static", &Dc::isStatic}, {"ThisPortOnly", &Dc::thisPortOnly}, {"ID", &Dc::id},
    {"IPAddress", &Dc::ipAddress}, {"Port", &Dc::port}, {"Secret", &Dc::secret}};
constexpr FileField<Cfg> kConfigFields[] = {
    {"BlockedMode", &Cfg::blockedMode}, {"ForceTryIpv6", &Cfg::forceTryIpv6}, {"Date", &Cfg::date},
    {"Expires", &Cfg::expires}, {"TestMode", &Cfg::testMode}, {"ThisDC", &Cfg::thisDc},
    {"DCOptions", &Cfg::dcOptions}, {"DCTxtDomainName", &Cfg::dcTxtDomainName},
    {"TmpSessions", &Cfg::tmpSessions}, {"WebfileDCID", &Cfg::webfileDcId}};
constexpr FileField<Sr> kSessionFields[] = {
    {"Config", &Sr::config}, {"DC", &Sr::dc}, {"Addr", &Sr::addr},
    {"AuthKey", &Sr::authKey}, {"AuthKeyID", &Sr::authKeyId}, {"Salt", &Sr::salt}};

template <class R>
constexpr Table<R> kTable{};
template <>
constexpr Table<Dc> kTable<Dc>{"Data.Config.DCOptions.", kDcOptionFields};
template <>
constexpr Table<Cfg> kTable<Cfg>{"Data.Config.", kConfigFields};
template <>
constexpr Table<Sr> kTable<Sr>{"Data.", kSessionFields};

// Typed reads of members. A missing member or null leaves the target untouched; a value of
// another type records an error (the first one is reported) and leaves it untouched too.
class Decoder {
 public:
  // The member when present, not null and of the wanted type.
  const Value* Get(const Value& obj, const char* key, const std::string& path,
                   bool (*isType)(const Value&), const char* type) {
    const Value* v = Member(obj, key);
    if (!v || v->IsNull()) return nullptr;
    if (!isType(*v)) {
      Fail(*v, path + key, type);
      return nullptr;
    }
    return v;
  }
  template <class R>
  R Record(const Value& obj) {
    R r;
    const std::string path = kTable<R>.path;
    for (const FileField<R>& f : kTable<R>.fields) {
      std::visit([&](auto member) { Read(obj, f.key, path, r.*member); }, f.member);
    }
    return r;
  }
  void Fail(const Value& v, const std::string& field, const char* type) {
    SetError(std::string("cannot unmarshal ") + json::KindName(v.kind) + " into field " + field +
             " of type " + type);
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  template <class T>
    requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
  void Read(const Value& obj, const char* key, const std::string& path, T& out) {
    const Value* v = Get(obj, key, path, IsInt, "integer");
    if (!v) return;
    if (v->integer < std::numeric_limits<T>::min() || v->integer > std::numeric_limits<T>::max())
      return Fail(*v, path + key, "integer");
    out = static_cast<T>(v->integer);
  }
  void Read(const Value& obj, const char* key, const std::string& path, bool& out) {
    if (const Value* v = Get(obj, key, path, IsBool, "bool")) out = v->boolean;
  }
  void Read(const Value& obj, const char* key, const std::string& path, std::string& out) {
    if (const Value* v = Get(obj, key, path, IsString, "string")) out = v->text;
  }
  void Read(const Value& obj, const char* key, const std::string& path, std::optional<Bytes>& out) {
    const Value* v = Get(obj, key, path, IsString, "base64 string");
    if (!v) return;
    auto decoded = json::Base64Decode(v->text);
    if (!decoded) return SetError(std::move(decoded).error().text);
    out = std::move(*decoded);
  }
  void Read(const Value& obj, const char* key, const std::string& path, ConfigRecord& out) {
    if (const Value* v = Get(obj, key, path, IsObject, "object")) out = Record<ConfigRecord>(*v);
  }
  void Read(const Value& obj, const char* key, const std::string& path,
            std::optional<std::vector<DcOptionRecord>>& out) {
    const Value* options = Get(obj, key, path, IsArray, "array");
    if (!options) return;
    out.emplace();
    for (const Value& o : options->items) {
      if (o.IsNull()) {
        out->emplace_back();
      } else if (!o.IsObject()) {
        Fail(o, path + key, "object");
      } else {
        out->push_back(Record<DcOptionRecord>(o));
      }
    }
  }
  void SetError(std::string text) {
    if (!error_) error_ = Error(ErrorKind::kCorrupt, std::move(text));
  }
  std::optional<Error> error_;
};

// ---- encoding ---------------------------------------------------------------------------

template <class R>
void WriteRecord(json::Writer& w, const R& r);

void WriteValue(json::Writer& w, bool v) { w.Bool(v); }
void WriteValue(json::Writer& w, int64_t v) { w.Int(v); }
void WriteValue(json::Writer& w, int32_t v) { w.Int(v); }
void WriteValue(json::Writer& w, uint32_t v) { w.Int(v); }
void WriteValue(json::Writer& w, const std::string& v) { w.String(v); }
void WriteValue(json::Writer& w, const std::optional<Bytes>& b) {
  if (b) {
    w.String(json::Base64Encode(*b));
  } else {
    w.Null();
  }
}
void WriteValue(json::Writer& w, const ConfigRecord& c) { WriteRecord(w, c); }
void WriteValue(json::Writer& w, const std::optional<std::vector<DcOptionRecord>>& options) {
  if (!options) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const DcOptionRecord& o : *options) WriteRecord(w, o);
  w.EndArray();
}

template <class R>
void WriteRecord(json::Writer& w, const R& r) {
  w.BeginObject();
  for (const FileField<R>& f : kTable<R>.fields) {
    w.Key(f.key);
    std::visit([&](auto member) { WriteValue(w, r.*member); }, f.member);
  }
  w.EndObject();
}

// ---- files ------------------------------------------------------------------------------

using os::SysError;

// A session file is a few kilobytes; anything larger is not one.
constexpr size_t kMaxFileSize = 1 << 20;

// A session path that is a symbolic link must lead to a file of this user, or to none yet: a
// link planted in a shared folder must not make the program read, or replace, a file that
// someone else owns.
Status CheckLinkTarget(const std::string& path) {
  if (!os::Inspect(path, false).isLink) return Status::Ok();
  os::PathInfo target = os::Inspect(path, true);
  if (!target.exists) return Status::Ok();  // dangling: nothing to take over
  if (!target.ownedByUser) return Error(path + ": link target owned by another user");
  return Status::Ok();
}

// The whole file; nullopt when it does not exist. Only a regular file of at most
// kMaxFileSize bytes is read, and opening never waits (os::ReadFile).
Result<std::optional<std::string>> ReadWholeFile(const std::string& path) {
  QP_TRY(CheckLinkTarget(path));
  return os::ReadFile(path, kMaxFileSize);
}

// Follows symbolic links so that the rename replaces the file they point to, not the link.
Result<std::string> ResolveLinks(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    if (!os::Inspect(path, false).isLink) return path;
    Result<std::string> target = os::ReadLink(path);
    QP_TRY(target);
    path = os::IsAbsolute(*target) ? *target : os::JoinPath(os::DirName(path), *target);
  }
  return SysError("resolve", path, static_cast<int>(std::errc::too_many_symbolic_link_levels));
}

// Temporary files are named ".<file>.tmp-<pid>-XXXXXX", so that a later write can tell those
// whose writer is gone.
std::string TempPrefix(const std::string& target) {
  return "." + os::BaseName(target) + ".tmp-";
}

// Removes the temporary files of `target` that killed writers left behind: files of this user
// whose process no longer exists, or that carry this process's own id (the caller holds the
// process-wide lock, so none of this process's own writes is under way).
void RemoveStaleTempFiles(const std::string& dir, const std::string& target) {
  const std::string prefix = TempPrefix(target);
  // Best effort: in a folder that cannot be listed nothing is removed, and the write goes on.
  Result<std::vector<std::string>> names = os::ListFolder(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    int pid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    if (pid != os::ProcessId() && os::ProcessExists(pid)) continue;
    const std::string path = os::JoinPath(dir, name);
    os::PathInfo info = os::Inspect(path, false);
    if (info.isRegular && info.ownedByUser) (void)os::RemoveFile(path);
  }
}

// The file a write replaces: the path itself, or the file its symbolic links lead to (of this
// user, or none yet).
Result<std::string> WriteTarget(const std::string& path) {
  QP_TRY(CheckLinkTarget(path));
  return ResolveLinks(path);
}

// The lock every writer of `target` takes, in every process: a file beside it.
Result<os::FileLock> LockFor(const std::string& target) {
  return os::FileLock::Acquire(target + ".lock");
}

// The file holds the account's key: it is always written with mode 0600, whatever mode an
// earlier file at the path had.
Status ReplaceTarget(const std::string& target, std::string_view text) {
  RemoveStaleTempFiles(os::DirName(target), target);
  os::ReplaceOptions options;
  options.mode = 0600;
  options.tempPrefix = TempPrefix(target) + std::to_string(os::ProcessId()) + "-";
  return os::ReplaceFile(target, text, options);
}

}  // namespace

// One read of the file. `record` is set when it holds a session; `undecodable` when its text
// does not decode (the reader's error, behind "unmarshal").
struct SessionFileStore::Read {
  bool exists = false;
  std::optional<SessionRecord> record;
  std::optional<Error> undecodable;
  Mark mark;
};

Result<SessionFileStore::Read> SessionFileStore::ReadNow() const {
  auto text = ReadWholeFile(path_);
  QP_TRY(text, "load: read");
  Read r;
  r.exists = text->has_value();
  if (!r.exists || (*text)->empty()) return r;
  auto record = DecodeSessionFile(**text);
  if (!record) {
    r.undecodable = Wrap("unmarshal", std::move(record).error());
    r.mark = Mark{Mark::Kind::kUndecodable, std::move(**text)};
    return r;
  }
  r.record = std::move(*record);
  if (r.record) r.mark = Mark{Mark::Kind::kKeyId, r.record->authKeyId.value_or(Bytes())};
  return r;
}

bool SessionState::HasKey() const {
  return authKey.size() == kAuthKeySize && authKey.find_first_not_of('\0') != Bytes::npos;
}

std::string EncodeSessionFile(const SessionRecord& r) {
  json::Writer w;
  w.BeginObject().Key("Version").Int(1).Key("Data");
  WriteRecord(w, r);
  w.EndObject();
  return w.Take();
}

Result<std::optional<SessionRecord>> DecodeSessionFile(std::string_view text) {
  if (text.empty()) return std::optional<SessionRecord>();
  auto root = json::Parse(text);
  // Stored bytes that do not parse are a corrupt file, whatever the parser calls them.
  if (!root) return Error(ErrorKind::kCorrupt, std::move(root).error().text);
  if (root->IsNull()) return std::optional<SessionRecord>();  // no Version
  Decoder d;
  if (!root->IsObject()) d.Fail(*root, "(top level)", "object");
  int64_t version = 0;
  SessionRecord record;
  if (root->IsObject()) {
    if (const Value* v = d.Get(*root, "Version", "", IsInt, "integer")) version = v->integer;
    if (const Value* data = d.Get(*root, "Data", "", IsObject, "object")) record = d.Record<SessionRecord>(*data);
  }
  if (d.error()) return *d.error();
  if (version != 1) return std::optional<SessionRecord>();
  return std::optional<SessionRecord>(std::move(record));
}

Result<std::optional<SessionRecord>> SessionFileStore::Load() {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto read = ReadNow();
  QP_TRY(read);
  if (read->undecodable) return *read->undecodable;
  known_ = read->mark;
  return std::move(read->record);
}

Status SessionFileStore::CheckWritable() const {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto target = WriteTarget(path_);
  QP_TRY(target);
  QP_TRY(LockFor(*target));
  return Status::Ok();
}

Status SessionFileStore::Store(std::string_view text) {
  std::lock_guard<std::mutex> lock(FileMutex());
  auto target = WriteTarget(path_);
  QP_TRY(target);
  auto held = LockFor(*target);
  QP_TRY(held);
  return ReplaceTarget(*target, text);
}

Result<SessionState> Restore(SessionFileStore& store, int32_t defaultDc, SessionStart start) {
  SessionState state;
  state.dc = defaultDc;
  state.authKey.assign(kAuthKeySize, '\0');
  state.authKeyId.assign(kAuthKeyIdSize, '\0');
  std::optional<SessionRecord> loaded;
  {
    std::lock_guard<std::mutex> lock(FileMutex());
    auto read = store.ReadNow();
    QP_TRY(read, "load");
    if (start == SessionStart::kFresh) {
      // Whatever is there is replaced once the login is done, unless another run replaces it
      // first.
      store.known_ = read->mark;
      return state;
    }
    if (read->undecodable) return Wrap("load", std::move(*read->undecodable));
    store.known_ = read->mark;
    loaded = std::move(read->record);
    if (!loaded && start == SessionStart::kExisting) {
      const std::string& path = store.path();
      return Error(ErrorKind::kIo, (read->exists ? "no session in session file(" : "session file not found(") +
                                       path + "): run quillpost auth to log in");
    }
  }
  if (!loaded) return state;

  const SessionRecord& r = *loaded;
  if (r.dc != 0) state.dc = r.dc;
  // Up to 256 (8) bytes over zeros: a short value is zero-filled, a longer one cut.
  if (r.authKey) std::copy_n(r.authKey->begin(), std::min(r.authKey->size(), kAuthKeySize), state.authKey.begin());
  if (r.authKeyId)
    std::copy_n(r.authKeyId->begin(), std::min(r.authKeyId->size(), kAuthKeyIdSize), state.authKeyId.begin());
  if (crypto::AuthKeyIdBytes(state.authKey) != state.authKeyId) return Error(ErrorKind::kCorrupt, "corrupted key");
  state.salt = r.salt;
  return state;
}

Status Save(SessionFileStore& store, const SessionState& state, const ConfigRecord& config) {
  // Threads of this process take the mutex, processes the lock file: together they order every
  // save's read, comparison and rename against every other's.
  std::lock_guard<std::mutex> lock(FileMutex());
  auto target = WriteTarget(store.path());
  QP_TRY(target);
  auto held = LockFor(*target);
  QP_TRY(held);
  auto now = store.ReadNow();
  QP_TRY(now);
  // A run that loaded the file before another one logged in must not put its older key back.
  if (store.known_ && *store.known_ != now->mark) {
    return Error("session file changed since it was loaded");
  }
  // A file that does not decode is replaced only by a run that saw it so (auth --new).
  if (now->undecodable && !store.known_) return *now->undecodable;
  SessionRecord record = now->record.value_or(SessionRecord{});
  record.config = config;
  record.authKey = state.authKey;
  record.authKeyId = state.authKeyId;
  record.dc = config.thisDc;
  record.salt = state.salt;
  QP_TRY(ReplaceTarget(*target, EncodeSessionFile(record)));
  store.known_ = SessionFileStore::Mark{SessionFileStore::Mark::Kind::kKeyId, state.authKeyId};
  return Status::Ok();
}

std::optional<FileIdentity> SessionFileStore::Identity() const {
  const os::PathInfo info = os::Inspect(path_, true);
  if (!info.exists) return std::nullopt;
  return FileIdentity{info.device, info.inode, info.size, info.modifiedNanos};
}

Result<std::optional<Bytes>> KeyIdOnDisk(const std::string& path) {
  SessionFileStore store(path);
  auto loaded = store.Load();
  QP_TRY(loaded);
  if (!*loaded) return std::optional<Bytes>();
  return std::optional<Bytes>((*loaded)->authKeyId.value_or(Bytes()));
}

}  // namespace qp::telegram
