/*
 * Writes msg_container bodies and reads them back. ForEachInContainer is the single walk over the
 * bytes and reports faults of structure; ParseContainer runs it with a stricter visitor, copies
 * each message out and turns the fault into an error text.
 */
#include "wire/container.h"

#include "tl/ids.h"
#include "tl/tl.h"

namespace qp::wire {

Bytes EncodeContainer(const std::vector<Message>& messages) {
  tl::Writer w;
  w.UInt(tl::ids::kMsgContainer);
  // The caller keeps to 1024 messages and body lengths that are multiples of 4, or the walk below
  // refuses the result.
  w.Int(static_cast<int32_t>(messages.size()));
  for (const Message& m : messages) {
    w.Long(m.msgId);
    w.Int(m.seqNo);
    w.Int(static_cast<int32_t>(m.body.size()));
    w.Raw(m.body);
  }
  return w.Take();
}

ContainerFault ForEachInContainer(BytesView body, const std::function<bool(const MessageView&)>& visit) {
  tl::Reader r(body);
  auto id = r.UInt();
  if (!id || *id != tl::ids::kMsgContainer) return ContainerFault::kNotContainer;
  auto count = r.Int();
  // A count of 0 passes: the loop is not entered and any further byte is kTrailing.
  if (!count || *count < 0 || static_cast<size_t>(*count) > kMaxContainerMessages)
    return ContainerFault::kCount;
  for (int32_t i = 0; i < *count; ++i) {
    auto msgId = r.Long();
    auto seqNo = r.Int();
    auto len = r.Int();
    if (!msgId || !seqNo || !len) return ContainerFault::kTruncated;
    if (*len < 0 || *len % 4 != 0 || static_cast<size_t>(*len) > r.Remaining())
      return ContainerFault::kLength;
    // The view is taken before the body is skipped, so `visit` sees exactly *len bytes, none when
    // the length is 0.
    BytesView inner = r.Rest().substr(0, static_cast<size_t>(*len));
    if (!visit(MessageView{*msgId, *seqNo, inner})) return ContainerFault::kRejected;
    (void)r.Raw(static_cast<size_t>(*len));
  }
  return r.Remaining() == 0 ? ContainerFault::kNone : ContainerFault::kTrailing;
}

Result<std::vector<Message>> ParseContainer(BytesView body) {
  std::vector<Message> out;
  const char* refused = nullptr;
  ContainerFault fault = ForEachInContainer(body, [&](const MessageView& m) {
    // The walk lets a length of 0 through. Testing the size first guarantees the 4 bytes that
    // UInt().value() needs.
    if (m.body.size() < 4) {
      refused = "container: bad message length";
    } else if (tl::Reader(m.body).UInt().value() == tl::ids::kMsgContainer) {
      refused = "container: nested container";
    } else {
      out.push_back(Message{m.msgId, m.seqNo, Bytes(m.body)});
    }
    return refused == nullptr;
  });
  switch (fault) {
    case ContainerFault::kNone: return out;
    case ContainerFault::kNotContainer: return Error("container: not a container");
    case ContainerFault::kCount: return Error("container: bad message count");
    case ContainerFault::kTruncated: return Error("container: truncated");
    case ContainerFault::kLength: return Error("container: bad message length");
    case ContainerFault::kTrailing: return Error("container: trailing bytes");
    // The visitor returns false only after setting `refused`, so it is not null here.
    case ContainerFault::kRejected: return Error(refused);
  }
  return Error("container: not a container");
}

}  // namespace qp::wire
