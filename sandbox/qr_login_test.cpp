// The QR login's state: the phone app's scan of a key's newest live token, and the tokens of a
// move to another data centre.
#include "qr_login.h"

#include <gtest/gtest.h>

#include <thread>

namespace qp::sandbox {
namespace {

using namespace std::chrono_literals;

QrLoginSetting Phone(int64_t scanAfterMs, int32_t tokenSeconds) {
  return QrLoginSetting{"15550001001", scanAfterMs, tokenSeconds};
}

TEST(SandboxQrLogin, ThePhoneScansOnceWhenDue) {
  QrLogins qr(Phone(0, 30), nullptr);
  EXPECT_EQ(qr.ScanAt(2, 7), std::nullopt) << "nothing exported yet";
  EXPECT_FALSE(qr.Scan(2, 7));
  QrLogins::Token first = qr.Export(2, 7);
  QrLogins::Token second = qr.Export(2, 7);
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(first.token.size(), 32u);
  EXPECT_TRUE(qr.ScanAt(2, 7).has_value());
  EXPECT_FALSE(qr.TakeAccepted(2, 7)) << "not scanned yet";
  EXPECT_TRUE(qr.Scan(2, 7));
  EXPECT_EQ(qr.ScanAt(2, 7), std::nullopt);
  EXPECT_TRUE(qr.Scan(2, 7)) << "scanned before";
  // Another key, or the same key id on another data centre, is not scanned.
  EXPECT_FALSE(qr.TakeAccepted(2, 8));
  EXPECT_FALSE(qr.TakeAccepted(4, 7));
  EXPECT_TRUE(qr.TakeAccepted(2, 7));
  EXPECT_FALSE(qr.TakeAccepted(2, 7)) << "used by one export only";
}

TEST(SandboxQrLogin, NoPhoneOrNotYetDue) {
  QrLogins none(std::nullopt, nullptr);
  none.Export(2, 7);
  EXPECT_EQ(none.ScanAt(2, 7), std::nullopt);
  EXPECT_FALSE(none.Scan(2, 7));

  QrLogins later(Phone(60000, 30), nullptr);
  later.Export(2, 7);
  auto at = later.ScanAt(2, 7);
  ASSERT_TRUE(at.has_value());
  EXPECT_GT(*at, std::chrono::steady_clock::now() + 50s);
  EXPECT_FALSE(later.Scan(2, 7));
}

TEST(SandboxQrLogin, ImportTokens) {
  QrLogins qr(Phone(0, 1), nullptr);
  QrLogins::Token t = qr.AddImport(1001, 4);
  using Import = QrLogins::Import;
  EXPECT_EQ(qr.TakeImport("unknown", 4).first, Import::kInvalid);
  EXPECT_EQ(qr.TakeImport(t.token, 2).first, Import::kInvalid) << "exported for DC 4";
  EXPECT_EQ(qr.TakeImport(t.token, 4), std::make_pair(Import::kOk, int64_t{1001}));
  EXPECT_EQ(qr.TakeImport(t.token, 4).first, Import::kUsed);

  // Tokens live one to two seconds here: after that, an import token has expired, and the
  // phone finds no live login token to scan.
  QrLogins::Token late = qr.AddImport(1001, 4);
  QrLogins stale(Phone(0, 1), nullptr);
  stale.Export(2, 7);
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(qr.TakeImport(late.token, 4).first, Import::kExpired);
  EXPECT_FALSE(stale.Scan(2, 7));
  EXPECT_EQ(stale.ScanAt(2, 7), std::nullopt);
  stale.Export(2, 7);
  EXPECT_TRUE(stale.Scan(2, 7)) << "the newest token is live again";
}

}  // namespace
}  // namespace qp::sandbox
