/*
 * Checks that what GzipPacked writes can be read back by wire::UnpackGzipPacked, and that damaged
 * or oversized input is refused with exact error texts.
 */
#include "gzip_packed.h"

#include <gtest/gtest.h>

#include "tl/ids.h"
#include "tl/tl.h"
#include "wire/endian.h"
#include "wire/gzip_packed.h"

namespace qp::sandbox {
namespace {

TEST(SandboxGzipPacked, RoundTrip) {
  for (const Bytes& object : {Bytes(), Bytes("\x15\xc4\xb5\x1c", 4), Bytes(100000, 'q')}) {
    SCOPED_TRACE(object.size());
    Bytes packed = GzipPacked(object);
    ASSERT_GE(packed.size(), 4u);
    EXPECT_EQ(wire::ReadUInt(packed.data()), tl::ids::kGzipPacked);
    auto back = wire::UnpackGzipPacked(packed);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, object);
  }
}

TEST(SandboxGzipPacked, FaultsKeepTheirTexts) {
  auto packedString = [](BytesView data) {
    tl::Writer w;
    w.UInt(tl::ids::kGzipPacked);
    w.String(data);
    return w.Take();
  };
  // One byte over the unpacker's limit, so inflating it must stop with an error; a run of zeros
  // keeps the packed form small.
  Bytes tooLarge = GzipPacked(Bytes(wire::kMaxUnpacked + 1, '\0'));
  // The cut case skips 5 bytes, the 4-byte id and the one-byte length of a short TL string, then
  // keeps 12: the 10-byte gzip header and 2 bytes of a stream that therefore never reaches its
  // end.
  struct Case {
    const char* name;
    Bytes body;
    const char* text;
  } cases[] = {
      {"no string", wire::Le32(tl::ids::kGzipPacked), "malformed gzip_packed"},
      {"other id", wire::Le32(tl::ids::kPing) + Bytes(4, '\0'), "malformed gzip_packed"},
      {"garbage", packedString("abcd"), "gzip_packed: gzip: corrupt data: incorrect header check"},
      {"cut", packedString(BytesView(GzipPacked(Bytes(64, 'x'))).substr(5, 12)), "gzip_packed: gzip: truncated data"},
      {"too large", tooLarge, "gzip_packed: gzip: inflated data exceeds 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = wire::UnpackGzipPacked(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, c.text);
  }
}

}  // namespace
}  // namespace qp::sandbox
