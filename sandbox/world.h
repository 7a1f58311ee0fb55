// The state every data centre of the sandbox shares: the fixture, the authorization keys of each
// data centre and the user each one is logged in as, and the login conversations in progress.
// All operations lock; a key's record is handed out as a copy.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "faults.h"
#include "fixture.h"
#include "qr_login.h"
#include "request_log.h"

namespace qp::sandbox {

struct DcAddress {
  int32_t id = 0;
  std::string host;
  int port = 0;
};

struct KeyRecord {
  int32_t dc = 0;
  Bytes authKey;       // 256 bytes
  Bytes authKeyIdWire; // the 8 bytes as sent on the wire
  int64_t authKeyId = 0;
  int64_t user = 0;    // 0: not logged in
  int64_t salt = 0;
};

struct PendingCode {   // an auth.sendCode waiting for auth.signIn
  std::string phone;   // digits
  int32_t dc = 0;
  std::string code;
};

struct SrpChallenge {  // an account.getPassword waiting for auth.checkPassword
  std::string phone;
  Bytes b;             // server secret
  Bytes B;             // srp_B as sent
};

struct ExportedAuth {
  int64_t user = 0;
  int32_t dc = 0;      // the data centre it may be imported on
  Bytes bytes;
};

class World {
 public:
  World(Fixture fixture, RequestLog* log, Faults* faults)
      : fixture_(std::move(fixture)), log_(log), faults_(faults), qr_(fixture_.qrLogin, log) {}

  const Fixture& fixture() const { return fixture_; }
  QrLogins& qr() { return qr_; }
  RequestLog& log() { return *log_; }
  Faults& faults() { return *faults_; }

  void SetDcs(std::vector<DcAddress> dcs);
  std::vector<DcAddress> Dcs() const;
  bool HasDc(int32_t dc) const;

  // Keys. AddKey returns the new record (its salt is `salt`).
  KeyRecord AddKey(int32_t dc, const Bytes& authKey, int64_t salt);
  std::optional<KeyRecord> FindKey(int32_t dc, int64_t authKeyId) const;
  void ForgetKey(int32_t dc, int64_t authKeyId);
  void BindUser(int32_t dc, int64_t authKeyId, int64_t user);
  // Replaces the key's salt with a fresh random one and returns it.
  int64_t RotateSalt(int32_t dc, int64_t authKeyId);
  // True the first time this session id is seen under the key.
  bool IsNewSession(int32_t dc, int64_t authKeyId, int64_t sessionId);

  // Login conversations.
  std::string IssueCode(int32_t dc, const std::string& phone, const std::string& code);
  std::optional<PendingCode> FindCode(const std::string& phoneCodeHash) const;
  void SetPasswordPending(int32_t dc, int64_t authKeyId, const std::string& phone);
  std::optional<std::string> PasswordPending(int32_t dc, int64_t authKeyId) const;
  int64_t AddSrp(SrpChallenge challenge);
  std::optional<SrpChallenge> TakeSrp(int64_t srpId);  // single use
  std::pair<int64_t, Bytes> ExportAuth(int64_t user, int32_t toDc);
  std::optional<ExportedAuth> TakeExport(int64_t id, const Bytes& bytes);

  // Account state that the API changes (drafts, read marks). An empty text deletes the draft.
  void SetDraft(int64_t user, const std::string& peer, const std::string& text);
  std::optional<std::string> Draft(int64_t user, const std::string& peer) const;
  // Marks a dialog read; returns how many messages were unread (fixture count first time).
  int32_t MarkRead(int64_t user, const std::string& peer, int32_t fixtureUnread);
  int32_t Unread(int64_t user, const std::string& peer, int32_t fixtureUnread) const;

  // Persistence of keys and their logins (--state-file). Load before serving.
  Status LoadState(const std::string& path);

 private:
  void SaveLocked();
  using KeyId = std::pair<int32_t, int64_t>;

  Fixture fixture_;
  RequestLog* log_;
  Faults* faults_;
  QrLogins qr_;
  mutable std::mutex mu_;
  std::vector<DcAddress> dcs_;
  std::map<KeyId, KeyRecord> keys_;
  std::map<KeyId, std::set<int64_t>> sessions_;
  std::map<std::string, PendingCode> codes_;
  std::map<KeyId, std::string> passwordPending_;
  std::map<int64_t, SrpChallenge> srp_;
  std::map<int64_t, ExportedAuth> exports_;
  std::map<std::pair<int64_t, std::string>, std::string> drafts_;
  std::map<std::pair<int64_t, std::string>, int32_t> unread_;
  std::string statePath_;
};

int64_t RandomLong();

}  // namespace qp::sandbox
