// The little-endian helpers (wire/endian.h) and the constructor ids that the MTProto layer encodes by hand.
#pragma once

#include <cstdint>

#include "common/bytes.h"
#include "tl/ids.h"
#include "wire/endian.h"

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

using wire::PutInt;
using wire::PutLong;
using wire::PutUInt;
using wire::ReadLong;
using wire::ReadUInt;

// The constructor id at the start of a body, 0 when it is shorter than 4 bytes.
inline uint32_t PeekId(BytesView body) { return body.size() < 4 ? 0 : ReadUInt(body.data()); }

}  // namespace qp::mtproto
