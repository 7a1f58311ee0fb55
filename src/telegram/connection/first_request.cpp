/*
 * Serializes the query wrappers by writing a constructor id and its parameters in front of the
 * bytes of an inner query, so a nested request is built from the inside out. FirstRequest starts
 * with the bare help.getConfig id and wraps it step by step. The wrappers copy the query as it is,
 * without checking it.
 */
#include "telegram/connection/first_request.h"

#include "mtproto/version.h"
#include "tl/ids.h"
#include "tl/tl.h"
#include "wire/endian.h"

namespace qp::telegram {
// Clang is tested first because it defines __GNUC__ too.
std::string ToolchainVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "n/a";
#endif
}

std::string OsName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "n/a";
#endif
}

InitSettings DefaultInitSettings(int64_t appId) {
  InitSettings s;
  // The API id travels as a 32-bit int, so appId must fit in one.
  s.apiId = static_cast<int32_t>(appId);
  s.deviceModel = ToolchainVersion();
  s.systemVersion = OsName();
  s.appVersion = mtproto::kVersion;
  return s;
}

Bytes WithoutUpdates(BytesView query) {
  Bytes out;
  out.reserve(4 + query.size());
  wire::PutUInt(out, tl::ids::kInvokeWithoutUpdates);
  out.append(query);
  return out;
}

Bytes WithLayer(int32_t layer, BytesView query) {
  Bytes out;
  wire::PutUInt(out, tl::ids::kInvokeWithLayer);
  wire::PutInt(out, layer);
  out.append(query);
  return out;
}

Bytes InitConnection(const InitSettings& s, BytesView query) {
  tl::Writer w;
  w.UInt(tl::ids::kInitConnection);
  w.UInt(0);  // flags: no proxy, no params
  w.Int(s.apiId);
  w.String(s.deviceModel);
  w.String(s.systemVersion);
  w.String(s.appVersion);
  w.String(s.systemLangCode);
  w.String(s.langPack);
  w.String(s.langCode);
  // Raw adds no length prefix, unlike String: the query is a nested object, not a string
  // parameter.
  w.Raw(query);
  return w.Take();
}

Bytes FirstRequest(const InitSettings& settings) {
  Bytes getConfig;
  wire::PutUInt(getConfig, tl::ids::kHelpGetConfig);
  Bytes init = InitConnection(settings, WithoutUpdates(getConfig));
  return WithoutUpdates(WithLayer(tl::Schema::kLayer, WithoutUpdates(init)));
}

}  // namespace qp::telegram
