// Little-endian helpers and the constructor ids that the MTProto layer encodes by hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "tl/ids.h"

namespace qp::mtproto {

// Service messages.
using tl::ids::kVector;
using tl::ids::kMsgContainer;
using tl::ids::kRpcResult;
using tl::ids::kRpcError;
using tl::ids::kGzipPacked;
using tl::ids::kMsgsAck;
using tl::ids::kBadMsgNotification;
using tl::ids::kBadServerSalt;
using tl::ids::kNewSessionCreated;
using tl::ids::kPing;
using tl::ids::kPingDelayDisconnect;
using tl::ids::kPong;
using tl::ids::kMsgDetailedInfo;
using tl::ids::kMsgNewDetailedInfo;
using tl::ids::kMsgResendReq;

// Key exchange.
using tl::ids::kReqPqMulti;
using tl::ids::kResPQ;
using tl::ids::kPQInnerDataDc;
using tl::ids::kReqDHParams;
using tl::ids::kServerDHParamsOk;
using tl::ids::kServerDHParamsFail;
using tl::ids::kServerDHInnerData;
using tl::ids::kClientDHInnerData;
using tl::ids::kSetClientDHParams;
using tl::ids::kDhGenOk;
using tl::ids::kDhGenRetry;
using tl::ids::kDhGenFail;

// Request wrappers.
using tl::ids::kInvokeWithoutUpdates;
using tl::ids::kInvokeWithLayer;
using tl::ids::kInitConnection;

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
