// Fuzzes one sandbox connection. The first byte picks the mode:
//   even: the rest is a raw TCP stream (framing, plain and encrypted payloads);
//   odd:  the rest is the body of one message encrypted under a logged-in key, with the
//         second byte as its seqno, so containers, gzip_packed, service messages and every
//         API method see arbitrary input.
// Nothing may crash, hang or read out of bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "connection.h"
#include "crypto/crypto.h"
#include "faults.h"
#include "fixture.h"
#include "request_log.h"
#include "tl/tl.h"
#include "transport.h"
#include "world.h"

namespace {

using namespace qp;
using namespace qp::sandbox;

struct Env {
  RequestLog log;
  Faults faults;
  std::unique_ptr<World> world;
  std::unique_ptr<Api> api;
  crypto::RsaPrivateKey key = crypto::GenerateRsaKey(2048);
  KeyRecord session;
  int64_t lastMsgId = 0;

  Env() {
    world = std::make_unique<World>(LoadFixture(QP_SANDBOX_FIXTURE).value(), &log, &faults);
    world->SetDcs({{1, "127.0.0.1", 40001}, {2, "127.0.0.1", 40002}, {4, "127.0.0.1", 40004}});
    api = std::make_unique<Api>(*world);
    session = world->AddKey(2, Bytes(256, '\x5a'), 77);
    world->BindUser(2, session.authKeyId, 1001);
  }

  int64_t NextMsgId() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count();
    int64_t id = ((ns / 1000000000) << 32 | (((ns % 1000000000) << 32) / 1000000000)) & ~int64_t{3};
    if (id <= lastMsgId) id = lastMsgId + 4;
    return lastMsgId = id;
  }
};

Env& Shared() {
  static Env* env = new Env();
  return *env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Env& env = Shared();
  DcContext ctx{2, env.world.get(), env.api.get(), &env.key};
  Connection conn(ctx);
  BytesView rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FrameCodec codec;
    std::vector<Bytes> payloads;
    if (!codec.Feed(rest, payloads).ok()) return 0;
    for (const Bytes& p : payloads) {
      Step step = conn.OnPayload(p);
      for (const Output& o : step.out) (void)codec.Frame(o.payload);
      if (step.close) break;
    }
    return 0;
  }
  BytesView body = rest.substr(1);
  tl::Writer pt;
  pt.Long(env.session.salt);
  pt.Long(0x1234);
  pt.Long(env.NextMsgId());
  pt.Int(static_cast<int32_t>(static_cast<uint8_t>(rest[0])));
  pt.Int(static_cast<int32_t>(body.size()));
  pt.Raw(body);
  pt.Raw(Bytes(12 + (16 - (32 + body.size() + 12) % 16) % 16, '\0'));
  (void)conn.OnPayload(crypto::EncryptMessage(env.session.authKey, pt.buffer(), 0));
  return 0;
}
