// Helpers shared by the Windows files of the platform layer (not part of its interface).
#pragma once

#include <string>
#include <string_view>

namespace qp::os::win {

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Error numbers of this layer on Windows: errno values below kSystemBase, Windows system and
// Winsock codes at kSystemBase + code, so that one int carries either.
inline constexpr int kSystemBase = 1 << 20;
// The errno value that matches a Windows system error, or kSystemBase + code.
int FromSystemError(unsigned long code);
// The system's text for a Windows error code, without the trailing line end.
std::string SystemText(unsigned long code);

// Applies the owner-only access list (only the current user, full control, nothing
// inherited) to a file or folder handle; false when that failed.
bool ProtectOwnerOnly(void* handle);

}  // namespace qp::os::win
