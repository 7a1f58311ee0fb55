// The wrappers around requests and the first request of every connection:
// invokeWithoutUpdates(invokeWithLayer(200, invokeWithoutUpdates(initConnection(...,
// invokeWithoutUpdates(help.getConfig))))).
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace qp::telegram {

// The client parameters that initConnection reports.
struct InitSettings {
  int32_t apiId = 0;
  std::string deviceModel;     // toolchain version, e.g. "gcc 12.2.0"
  std::string systemVersion;   // operating system name in lower case, e.g. "linux"
  std::string appVersion;      // the MTProto client component's version
  std::string systemLangCode = "en";
  std::string langPack;
  std::string langCode = "en";
};

// The settings every client sends: toolchain and OS of this build, "en", "", "en".
InitSettings DefaultInitSettings(int64_t appId);
std::string ToolchainVersion();  // "n/a" when unknown
std::string OsName();            // "n/a" when unknown

Bytes WithoutUpdates(BytesView query);
Bytes WithLayer(int32_t layer, BytesView query);
// initConnection with flags 0 (no proxy, no params).
Bytes InitConnection(const InitSettings& settings, BytesView query);
// The connection's first request, whose answer is the server's config.
Bytes FirstRequest(const InitSettings& settings);

}  // namespace qp::telegram
