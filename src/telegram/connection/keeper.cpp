#include "telegram/connection/keeper.h"

#include "common/test_seam.h"
#include "telegram/connection/home_connection.h"

namespace qp::telegram {

ConnectionKeeper::ConnectionKeeper() {
#ifdef QUILLPOST_TEST_SEAMS
  if (auto idle = TestSeamMilliseconds("QUILLPOST_TEST_KEEP_IDLE_MS")) idleClose_ = *idle;
  ping_ = TestSeamMilliseconds("QUILLPOST_TEST_KEEP_PING_MS");
#endif
}

ConnectionKeeper::~ConnectionKeeper() = default;

Result<ConnectionKeeper::Taken> ConnectionKeeper::Take(const Opener& open) {
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_ && !kept_->unusable() && kept_->SessionFileUnchanged() && kept_->link().Hold()) {
    return Taken{kept_, true};
  }
  // Opened under the lock, so that calls arriving meanwhile wait and share this connection.
  auto opened = open();
  QP_TRY(opened);
  kept_ = std::move(*opened);  // the old one closes once no run uses it
  return Taken{kept_, false};
}

void ConnectionKeeper::Give(const std::shared_ptr<HomeConnection>& home) {
  home->link().Release();
  std::lock_guard<std::mutex> lock(mu_);
  if (kept_ == home && (home->unusable() || home->link().failure())) kept_.reset();
}

}  // namespace qp::telegram
