// The text of Windows system error codes.
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/win_error.h"
#include "platform/windows_h.h"

namespace bgt::platform {

std::string windowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buf`, hence the
  // cast. IGNORE_INSERTS leaves placeholders such as %1 alone, since no arguments are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = utf8::fromUtf16(std::u16string(reinterpret_cast<const char16_t*>(buf), n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  // Reached for an unknown code, and also when the trimming above left nothing.
  if (text.empty()) text = fmt("error %d", uint64_t(code));
  return text;
}

}  // namespace bgt::platform
