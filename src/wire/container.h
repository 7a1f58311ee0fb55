// msg_container, read and written the same way by the client, the sandbox and the test client.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

namespace qp::wire {

// A message inside the encrypted envelope or inside a container.
struct Message {
  int64_t msgId = 0;
  int32_t seqNo = 0;
  Bytes body;
};

// One message of a container, viewing the container's bytes.
struct MessageView {
  int64_t msgId = 0;
  int32_t seqNo = 0;
  BytesView body;
};

inline constexpr size_t kMaxContainerMessages = 1024;

// msg_container: its id, the count, then msg_id, seqno, length and body of each message.
Bytes EncodeContainer(const std::vector<Message>& messages);

// Why a container was refused.
enum class ContainerFault {
  kNone,
  kNotContainer,   // the body does not start with the msg_container id
  kCount,          // no count, a negative one or more than kMaxContainerMessages
  kTruncated,      // a message header is cut
  kLength,         // a length that is negative, not a multiple of 4, or beyond the input
  kTrailing,       // bytes after the last message
  kRejected,       // `visit` refused a message
};

// Walks the messages of a container body (its id included) in order, handing each to `visit`;
// stops at the first fault or when `visit` returns false.
ContainerFault ForEachInContainer(BytesView body, const std::function<bool(const MessageView&)>& visit);

// The messages of a container body. Nested containers, more than 1024 messages, bad lengths
// (shorter than 4 bytes included) and trailing bytes reject the whole container.
Result<std::vector<Message>> ParseContainer(BytesView body);

}  // namespace qp::wire
