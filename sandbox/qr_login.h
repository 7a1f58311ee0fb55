// The QR login of the sandbox: the login tokens exported under each authorization key, the
// phone app of the fixture's qr_login account, which scans the newest live token of a key a
// set time after that key's first export, and the tokens that a move to the account's data
// centre hands over to auth.importLoginToken. Thread-safe; times are read from the clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "fixture.h"
#include "request_log.h"

namespace qp::sandbox {

class QrLogins {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  QrLogins(std::optional<QrLoginSetting> setting, RequestLog* log)
      : setting_(std::move(setting)), log_(log) {}

  const std::optional<QrLoginSetting>& setting() const { return setting_; }

  struct Token {
    Bytes token;          // 32 random bytes
    int32_t expires = 0;  // Unix time
  };
  // A fresh login token for the key; the first one starts the phone's countdown.
  Token Export(int32_t dc, int64_t keyId);
  // When the phone scans for the key: nullopt when it never will (no phone, no export yet,
  // scanned already, or due with no live token to scan: the next export brings one).
  std::optional<Steady> ScanAt(int32_t dc, int64_t keyId) const;
  // Lets the phone scan when due (logged as event "qr_scan" with the token in URL-safe
  // base64). True once the key's token has been accepted, now or before.
  bool Scan(int32_t dc, int64_t keyId);
  // True once after the acceptance: for the export that then logs the key in.
  bool TakeAccepted(int32_t dc, int64_t keyId);

  // A token for auth.importLoginToken on `dc` that logs in as `user`; good once, and for as
// long as a login token.
  Token AddImport(int64_t user, int32_t dc);
  enum class Import { kOk, kInvalid, kExpired, kUsed };
  // The outcome and, for kOk, the user. A token of another data centre is invalid there.
  std::pair<Import, int64_t> TakeImport(const Bytes& token, int32_t dc);

 private:
  using KeyId = std::pair<int32_t, int64_t>;
  enum class Phase { kWaiting, kAccepted, kUsed };
  struct KeyState {
    Steady firstExport;
    std::vector<Token> tokens;  // oldest first
    Phase phase = Phase::kWaiting;
  };
  struct ImportToken {
    int64_t user = 0;
    int32_t dc = 0;
    int32_t expires = 0;
    bool used = false;
  };
  // The newest token of the key that has not expired, if any.
  static const Token* NewestLive(const KeyState& key);

  const std::optional<QrLoginSetting> setting_;
  RequestLog* log_;
  mutable std::mutex mu_;
  std::map<KeyId, KeyState> keys_;
  std::map<Bytes, ImportToken> imports_;
};

}  // namespace qp::sandbox
