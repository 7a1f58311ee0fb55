/*
 * Compares the encoder with bytes laid out by hand, for the short and the long TL string form.
 */
#include "wire/dh_params.h"

#include <gtest/gtest.h>

#include "tl/ids.h"

namespace qp::wire {
namespace {

TEST(WireDhParams, KnownAnswer) {
  const Bytes nonce(16, '\x11'), serverNonce(16, '\x22');
  struct Case {
    uint32_t id;
    Bytes encrypted;
    // 16 bytes take the length byte 0x10 and 3 zeros to reach 20; 320 is 0x140, written fe 40 01
    // 00, and needs no padding.
    Bytes lengthAndTail;  // after id, nonce and server_nonce
  } cases[] = {
      {tl::ids::kServerDHParamsOk, Bytes(16, 'e'), "\x10" + Bytes(16, 'e') + Bytes(3, '\0')},
      {tl::ids::kSetClientDHParams, Bytes(320, 'c'), Bytes("\xfe\x40\x01\x00", 4) + Bytes(320, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes id(4, '\0');
    for (int i = 0; i < 4; ++i) id[i] = static_cast<char>(c.id >> (8 * i));
    EXPECT_EQ(EncodeDhParams(c.id, nonce, serverNonce, c.encrypted), id + nonce + serverNonce + c.lengthAndTail);
  }
}

}  // namespace
}  // namespace qp::wire
