// The types the TL decode fuzzer reads its input as; the first input byte picks one.
#pragma once

namespace qp::tl::fuzz {

inline constexpr const char* kTypes[] = {
    "Object",          "messages.Dialogs", "Vector<User>",       "Config",
    "auth.SentCode",   "Bool",             "Vector<long>",       "Vector<int>",
    "bytes",           "auth.Authorization", "account.Password", "FutureSalts",
    "JSONValue",       "messages.Messages", "MessageContainer",  "RpcResult",
};
inline constexpr int kTypeCount = sizeof(kTypes) / sizeof(kTypes[0]);

inline int TypeIndex(const char* type) {
  for (int i = 0; i < kTypeCount; ++i) {
    const char* a = kTypes[i];
    const char* b = type;
    while (*a && *a == *b) ++a, ++b;
    if (*a == *b) return i;
  }
  return 0;
}

}  // namespace qp::tl::fuzz
