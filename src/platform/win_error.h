// The text of a Windows system error code (GetLastError), for error messages.
// Built on Windows only.
#pragma once

#include <string>

namespace bgt::platform {

// The system's text for `code` without the trailing line break and period,
// or "error <code>" when the system has none. `code` is a DWORD.
std::string windowsErrorText(unsigned long code);

}  // namespace bgt::platform
