/*
 * Keeps the tokens of QR logins. A key waits from its first Export, Scan accepts it once the set
 * delay has passed and a token is live, and TakeAccepted uses that up. Import tokens are separate:
 * AddImport makes one and TakeImport redeems it once. The public methods share one mutex.
 */
#include "qr_login.h"

#include "crypto/crypto.h"
#include "json/base64.h"

namespace qp::sandbox {
namespace {

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Whole seconds from now on, rounded up: a token lives at least `seconds`.
int32_t ExpiresIn(int32_t seconds) { return static_cast<int32_t>(WallSeconds()) + 1 + seconds; }

// With a lifetime of 30 at time 100.7 the expiry is 131, so the token lives 30.3 seconds.
bool Live(int32_t expires) { return WallSeconds() < expires; }

}  // namespace

// The caller must hold mu_; the pointer leads into the key's token list.
const QrLogins::Token* QrLogins::NewestLive(const KeyState& key) {
  for (auto it = key.tokens.rbegin(); it != key.tokens.rend(); ++it) {
    if (Live(it->expires)) return &*it;
  }
  return nullptr;
}

QrLogins::Token QrLogins::Export(int32_t dc, int64_t keyId) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = keys_.try_emplace({dc, keyId});
  // Later exports keep the first time, so refreshing the token does not postpone the scan.
  if (fresh) it->second.firstExport = std::chrono::steady_clock::now();
  Token t{crypto::RandomBytes(32), ExpiresIn(setting_ ? setting_->tokenSeconds : 30)};
  it->second.tokens.push_back(t);
  return t;
}

std::optional<QrLogins::Steady> QrLogins::ScanAt(int32_t dc, int64_t keyId) const {
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, keyId});
  if (!setting_ || it == keys_.end() || it->second.phase != Phase::kWaiting) return std::nullopt;
  Steady at = it->second.firstExport + std::chrono::milliseconds(setting_->scanAfterMs);
  // Once the scan is due it needs a live token; before that, a later export may still supply one.
  if (at <= std::chrono::steady_clock::now() && !NewestLive(it->second)) return std::nullopt;
  return at;
}

bool QrLogins::Scan(int32_t dc, int64_t keyId) {
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, keyId});
  if (!setting_ || it == keys_.end()) return false;
  KeyState& key = it->second;
  // Already accepted or used: reports success without logging a second scan.
  if (key.phase != Phase::kWaiting) return true;
  if (std::chrono::steady_clock::now() <
      key.firstExport + std::chrono::milliseconds(setting_->scanAfterMs)) {
    return false;
  }
  const Token* token = NewestLive(key);
  if (!token) return false;
  key.phase = Phase::kAccepted;
  nlohmann::ordered_json line{{"dc", dc}, {"event", "qr_scan"},
                              {"token", json::Base64UrlEncode(token->token)}};
  if (log_) log_->Write(line);
  return true;
}

bool QrLogins::TakeAccepted(int32_t dc, int64_t keyId) {
  std::lock_guard lock(mu_);
  auto it = keys_.find({dc, keyId});
  if (it == keys_.end() || it->second.phase != Phase::kAccepted) return false;
  it->second.phase = Phase::kUsed;
  return true;
}

QrLogins::Token QrLogins::AddImport(int64_t user, int32_t dc) {
  std::lock_guard lock(mu_);
  Token t{crypto::RandomBytes(32), ExpiresIn(setting_ ? setting_->tokenSeconds : 30)};
  imports_[t.token] = ImportToken{user, dc, t.expires, false};
  return t;
}

std::pair<QrLogins::Import, int64_t> QrLogins::TakeImport(const Bytes& token, int32_t dc) {
  std::lock_guard lock(mu_);
  auto it = imports_.find(token);
  if (it == imports_.end() || it->second.dc != dc) return {Import::kInvalid, 0};
  // Tested before expiry, so a used token stays kUsed after its time runs out.
  if (it->second.used) return {Import::kUsed, 0};
  if (!Live(it->second.expires)) return {Import::kExpired, 0};
  it->second.used = true;
  return {Import::kOk, it->second.user};
}

}  // namespace qp::sandbox
