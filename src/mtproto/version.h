// Version text of the MTProto client component, sent as app_version in initConnection.
#pragma once

namespace qp::mtproto {
inline constexpr const char* kVersion = "1.0.0";
}  // namespace qp::mtproto
