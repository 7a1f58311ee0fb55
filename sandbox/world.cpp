/*
 * Keeps the sandbox's shared state in maps guarded by one mutex. Entries tied to an authorization
 * key are found by data centre and key id together, so the same key on two data centres has two
 * independent records. Adding, forgetting, binding or re-salting a key rewrites the state file
 * while the lock is held. Sessions, codes, password steps, drafts and read marks live in memory
 * alone and are gone after a restart. Lookups return copies, so a caller's record does not follow
 * later changes.
 */
#include "world.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "os/file.h"
#include "common/hex.h"
#include "crypto/crypto.h"

namespace qp::sandbox {
namespace {


// Both forms of the key id are derived from the key itself, which is why the state file need not
// store them. The user stays 0, not logged in, until a caller sets it.
KeyRecord MakeRecord(int32_t dc, const Bytes& authKey, int64_t salt) {
  KeyRecord r;
  r.dc = dc;
  r.authKey = authKey;
  r.authKeyIdWire = crypto::AuthKeyIdBytes(authKey);
  r.authKeyId = crypto::AuthKeyId(authKey);
  r.salt = salt;
  return r;
}

}  // namespace

// Covers the full 64-bit range, so ids and salts made from it can be negative or, rarely, zero.
int64_t RandomLong() {
  Bytes b = crypto::RandomBytes(8);
  int64_t v;
  std::memcpy(&v, b.data(), 8);
  return v;
}

void World::SetDcs(std::vector<DcAddress> dcs) {
  std::lock_guard lock(mu_);
  dcs_ = std::move(dcs);
}

std::vector<DcAddress> World::Dcs() const {
  std::lock_guard lock(mu_);
  return dcs_;
}

bool World::HasDc(int32_t dc) const {
  std::lock_guard lock(mu_);
  for (const auto& d : dcs_)
    if (d.id == dc) return true;
  return false;
}

// Adding a key that is already present replaces its record and so drops the login bound to it.
KeyRecord World::AddKey(int32_t dc, const Bytes& authKey, int64_t salt) {
  std::lock_guard lock(mu_);
  KeyRecord r = MakeRecord(dc, authKey, salt);
  keys_[{dc, r.authKeyId}] = r;
  SaveLocked();
  return r;
}

std::optional<KeyRecord> World::FindKey(int32_t dc, int64_t authKeyId) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, authKeyId});
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

// Clears the key's sessions and pending password step as well, so that nothing stale remains if
// the same key is added again.
void World::ForgetKey(int32_t dc, int64_t authKeyId) {
  std::lock_guard lock(mu_);
  keys_.erase({dc, authKeyId});
  sessions_.erase({dc, authKeyId});
  passwordPending_.erase({dc, authKeyId});
  SaveLocked();
}

// Completes a login: the waiting password step is dropped along with the change of user. An
// unknown key is ignored and nothing is saved.
void World::BindUser(int32_t dc, int64_t authKeyId, int64_t user) {
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, authKeyId});
  if (it == keys_.end()) return;
  it->second.user = user;
  passwordPending_.erase({dc, authKeyId});
  SaveLocked();
}

int64_t World::RotateSalt(int32_t dc, int64_t authKeyId) {
  int64_t salt = RandomLong();
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, authKeyId});
  // For an unknown key the caller still gets a random salt, but it is stored nowhere.
  if (it == keys_.end()) return salt;
  it->second.salt = salt;
  SaveLocked();
  return salt;
}

bool World::IsNewSession(int32_t dc, int64_t authKeyId, int64_t sessionId) {
  std::lock_guard lock(mu_);
  // The set is created on first use, and insert reports whether the id was added: the first call
  // with an id gives true, a repeat false. The key itself need not be in keys_.
  return sessions_[{dc, authKeyId}].insert(sessionId).second;
}

std::string World::IssueCode(int32_t dc, const std::string& phone, const std::string& code) {
  // Nine random bytes become an 18-character hex string, which is the handle FindCode looks up.
  std::string hash = HexEncode(crypto::RandomBytes(9));
  std::lock_guard lock(mu_);
  codes_[hash] = PendingCode{phone, dc, code};
  return hash;
}

// Leaves the entry in place, so the same hash can be looked up again, unlike TakeSrp and
// TakeExport.
std::optional<PendingCode> World::FindCode(const std::string& phoneCodeHash) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(phoneCodeHash);
  if (it == codes_.end()) return std::nullopt;
  return it->second;
}

void World::SetPasswordPending(int32_t dc, int64_t authKeyId, const std::string& phone) {
  std::lock_guard lock(mu_);
  passwordPending_[{dc, authKeyId}] = phone;
}

std::optional<std::string> World::PasswordPending(int32_t dc, int64_t authKeyId) const {
  std::lock_guard lock(mu_);
  auto it = passwordPending_.find({dc, authKeyId});
  if (it == passwordPending_.end()) return std::nullopt;
  return it->second;
}

int64_t World::AddSrp(SrpChallenge challenge) {
  int64_t id = RandomLong();
  std::lock_guard lock(mu_);
  srp_[id] = std::move(challenge);
  return id;
}

// Lookup and removal happen under one lock, so of two concurrent calls with the same id just one
// gets the challenge.
std::optional<SrpChallenge> World::TakeSrp(int64_t srpId) {
  std::lock_guard lock(mu_);
  auto it = srp_.find(srpId);
  if (it == srp_.end()) return std::nullopt;
  SrpChallenge c = std::move(it->second);
  srp_.erase(it);
  return c;
}

std::pair<int64_t, Bytes> World::ExportAuth(int64_t user, int32_t toDc) {
  int64_t id = RandomLong();
  Bytes bytes = crypto::RandomBytes(32);
  std::lock_guard lock(mu_);
  exports_[id] = ExportedAuth{user, toDc, bytes};
  return {id, bytes};
}

std::optional<ExportedAuth> World::TakeExport(int64_t id, const Bytes& bytes) {
  std::lock_guard lock(mu_);
  auto it = exports_.find(id);
  // Both the id and the bytes must match. A mismatch leaves the entry in place, so a later call
  // with the right bytes still succeeds.
  if (it == exports_.end() || it->second.bytes != bytes) return std::nullopt;
  ExportedAuth e = it->second;
  exports_.erase(it);
  return e;
}

void World::SetDraft(int64_t user, const std::string& peer, const std::string& text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    drafts_.erase({user, peer});  // an empty draft is how a client deletes one
  } else {
    drafts_[{user, peer}] = text;
  }
}

std::optional<std::string> World::Draft(int64_t user, const std::string& peer) const {
  std::lock_guard lock(mu_);
  auto it = drafts_.find({user, peer});
  if (it == drafts_.end()) return std::nullopt;
  return it->second;
}

int32_t World::MarkRead(int64_t user, const std::string& peer, int32_t fixtureUnread) {
  std::lock_guard lock(mu_);
  // try_emplace uses the fixture count only if the dialog has no entry yet. With a fixture count
  // of 5 the first call returns 5 and stores 0; the next returns 0.
  auto [it, fresh] = unread_.try_emplace({user, peer}, fixtureUnread);
  int32_t was = it->second;
  it->second = 0;
  return was;
}

// Falls back to the fixture count without storing it, so asking does not affect what MarkRead
// later returns.
int32_t World::Unread(int64_t user, const std::string& peer, int32_t fixtureUnread) const {
  std::lock_guard lock(mu_);
  auto it = unread_.find({user, peer});
  return it == unread_.end() ? fixtureUnread : it->second;
}

Status World::LoadState(const std::string& path) {
  std::lock_guard lock(mu_);
  // Set before the file is opened, so that a first run without a file still saves its keys there.
  statePath_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};  // no state yet
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty()) return {};
  try {
    auto root = nlohmann::json::parse(ss.str());
    for (const auto& k : root.at("keys")) {
      // Text that is not valid hex becomes an empty key and is refused by the size check below.
      Bytes key = HexDecode(k.at("auth_key").get<std::string>()).value_or(Bytes{});
      if (key.size() != 256) return Error("state file " + path + ": bad auth_key");
      KeyRecord r = MakeRecord(k.at("dc").get<int32_t>(), key, k.at("salt").get<int64_t>());
      r.user = k.at("user").get<int64_t>();
      // Records go in one by one, so those read before a bad entry stay loaded even though an
      // error is returned.
      keys_[{r.dc, r.authKeyId}] = r;
    }
  } catch (const std::exception& e) {
    return Error("state file " + path + ": " + e.what());
  }
  return {};
}

// The caller must already hold mu_; it is not recursive, so locking here would deadlock. With no
// state path set, nothing is written.
void World::SaveLocked() {
  if (statePath_.empty()) return;
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  // Writes out all keys each time, because the file is replaced as a whole.
  for (const auto& [id, r] : keys_)
    keys.push_back({{"dc", r.dc}, {"auth_key", HexEncode(r.authKey)}, {"user", r.user}, {"salt", r.salt}});
  nlohmann::ordered_json root{{"keys", keys}};
  // Best effort: a state file that cannot be written only costs the next start its keys.
  (void)os::ReplaceFile(statePath_, root.dump());
}

}  // namespace qp::sandbox
