// The terminal on Windows: the console input "CONIN$" in raw mode, and output
// on the console screen buffer "CONOUT$" (standard error when there is none).
#include <atomic>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/win_error.h"
#include "platform/windows_h.h"
#include "terminal/console_decode.h"
#include "terminal/terminal.h"

namespace bgt {

namespace {

// The fallback output, taken once at process start.
const HANDLE stdErrHandle = GetStdHandle(STD_ERROR_HANDLE);

// The console input that is raw right now and its mode from before, for
// restoreRawTerminals: the mode belongs to the console and outlives the
// process. gSavedMode is written before gRawIn is set.
std::atomic<HANDLE> gRawIn{nullptr};
std::atomic<DWORD> gSavedMode{0};

Error lastError(const char* op) {
  return Error(fmt("%s: %s", op, platform::windowsErrorText(GetLastError())));
}

Result<HANDLE> openConsole(const wchar_t* name, DWORD access) {
  HANDLE h = CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("CreateFile");
  return h;
}

Status setConsoleMode(HANDLE h, DWORD mode) {
  if (SetConsoleMode(h, mode) == 0) return lastError("SetConsoleMode");
  return {};
}

// The Windows console.
//
// Thread safety: unsafe; one task at a time.
class winTerminal : public terminal {
 public:
  winTerminal(HANDLE in, HANDLE out, bool outCon) : in(in), out(out), outCon(outCon) {}
  ~winTerminal() override { close(); }

  void close() override {
    if (in == INVALID_HANDLE_VALUE) return;
    // restoreRawTerminals must not use the handle once it is closed.
    HANDLE mine = in;
    gRawIn.compare_exchange_strong(mine, nullptr);
    CloseHandle(in);
    in = INVALID_HANDLE_VALUE;
    if (outCon) CloseHandle(out);
    outCon = false;
    out = INVALID_HANDLE_VALUE;
  }

  Status makeRaw() override {
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode) == 0) return lastError("GetConsoleMode");
    saved = uint32_t(mode);
    // Only line input, echo and Ctrl-C processing go; every other bit stays
    // as the user had it.
    DWORD raw = mode & ~DWORD(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    gSavedMode.store(mode);
    gRawIn.store(in);
    Status st = setConsoleMode(in, raw);
    if (!st.ok()) gRawIn.store(nullptr);
    return st;
  }

  Status read(std::string& chunk) override {
    chunk.clear();
    wchar_t buf[256];
    DWORD n = 0;
    if (ReadConsoleW(in, buf, 256, &n, nullptr) == 0) return lastError("ReadConsole");
    chunk = decodeConsoleUnits(
        pending, std::u16string_view(reinterpret_cast<const char16_t*>(buf), size_t(n)));
    return {};
  }

  void restore() override {
    (void)setConsoleMode(in, DWORD(saved));
    gRawIn.store(nullptr);
  }

  void write(std::string_view text) override {
    if (outCon) {
      std::u16string units = utf8::toUtf16(text);
      if (units.empty()) return;
      DWORD written = 0;
      WriteConsoleW(out, units.data(), DWORD(units.size()), &written, nullptr);
      return;
    }
    DWORD written = 0;
    WriteFile(out, text.data(), DWORD(text.size()), &written, nullptr);
  }

 private:
  HANDLE in;
  HANDLE out;
  bool outCon;
  uint32_t saved = 0;
  std::u16string pending;  // at most one unit: a high surrogate awaiting its pair
};

}  // namespace

std::unique_ptr<terminal> openTerminal() {
  Result<HANDLE> in = openConsole(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  if (!in.ok()) return nullptr;
  DWORD mode = 0;
  if (GetConsoleMode(*in, &mode) == 0) {
    CloseHandle(*in);
    return nullptr;
  }
  HANDLE out = stdErrHandle;
  bool outCon = false;
  Result<HANDLE> con = openConsole(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (con.ok()) {
    if (GetConsoleMode(*con, &mode) != 0) {
      out = *con;
      outCon = true;
    } else {
      CloseHandle(*con);
    }
  }
  return std::make_unique<winTerminal>(*in, out, outCon);
}

void restoreRawTerminals() {
  HANDLE in = gRawIn.load();
  if (in == nullptr) return;
  // Keys typed but not read yet may be part of a hidden entry; left in the
  // console's buffer they would reach the shell as its next command line.
  FlushConsoleInputBuffer(in);
  SetConsoleMode(in, gSavedMode.load());
}

}  // namespace bgt
