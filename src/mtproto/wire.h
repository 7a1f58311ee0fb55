// Little-endian helpers and the constructor ids that the MTProto layer encodes by hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace qp::mtproto {

// Service messages.
inline constexpr uint32_t kVector = 0x1cb5c415;
inline constexpr uint32_t kMsgContainer = 0x73f1f8dc;
inline constexpr uint32_t kRpcResult = 0xf35c6d01;
inline constexpr uint32_t kRpcError = 0x2144ca19;
inline constexpr uint32_t kGzipPacked = 0x3072cfa1;
inline constexpr uint32_t kMsgsAck = 0x62d6b459;
inline constexpr uint32_t kBadMsgNotification = 0xa7eff811;
inline constexpr uint32_t kBadServerSalt = 0xedab447b;
inline constexpr uint32_t kNewSessionCreated = 0x9ec20908;
inline constexpr uint32_t kPing = 0x7abe77ec;
inline constexpr uint32_t kPingDelayDisconnect = 0xf3427b8c;
inline constexpr uint32_t kPong = 0x347773c5;
inline constexpr uint32_t kMsgDetailedInfo = 0x276d3ec6;
inline constexpr uint32_t kMsgNewDetailedInfo = 0x809db6df;
inline constexpr uint32_t kMsgResendReq = 0x7d861a08;

// Key exchange.
inline constexpr uint32_t kReqPqMulti = 0xbe7e8ef1;
inline constexpr uint32_t kResPQ = 0x05162463;
inline constexpr uint32_t kPQInnerDataDc = 0xa9f55f95;
inline constexpr uint32_t kReqDHParams = 0xd712e4be;
inline constexpr uint32_t kServerDHParamsOk = 0xd0e8075c;
inline constexpr uint32_t kServerDHParamsFail = 0x79cb045d;
inline constexpr uint32_t kServerDHInnerData = 0xb5890dba;
inline constexpr uint32_t kClientDHInnerData = 0x6643b654;
inline constexpr uint32_t kSetClientDHParams = 0xf5045f1f;
inline constexpr uint32_t kDhGenOk = 0x3bcbf734;
inline constexpr uint32_t kDhGenRetry = 0x46dc1fb9;
inline constexpr uint32_t kDhGenFail = 0xa69dae02;

// Request wrappers.
inline constexpr uint32_t kInvokeWithoutUpdates = 0xbf9459b7;
inline constexpr uint32_t kInvokeWithLayer = 0xda9b0d0d;
inline constexpr uint32_t kInitConnection = 0xc1cd5ea9;

inline void PutUInt(Bytes& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out.append(b, 4);
}
inline void PutInt(Bytes& out, int32_t v) { PutUInt(out, static_cast<uint32_t>(v)); }
inline void PutLong(Bytes& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((u >> (8 * i)) & 0xff);
  out.append(b, 8);
}
inline uint32_t ReadUInt(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
inline int64_t ReadLong(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return static_cast<int64_t>(v);
}
// The constructor id at the start of a body, 0 when it is shorter than 4 bytes.
inline uint32_t PeekId(BytesView body) { return body.size() < 4 ? 0 : ReadUInt(body.data()); }

}  // namespace qp::mtproto
