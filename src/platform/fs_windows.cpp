// File operations on Windows. Paths are UTF-8 and go to the wide-character
// calls. Access rights are the folder's inherited access list: the POSIX mode
// arguments have no counterpart and are not applied.
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/win_error.h"
#include "platform/windows_h.h"

namespace bgt::platform {

namespace {

// wchar_t is 16 bits wide on Windows, so the UTF-16 units carry over one to one, surrogate pairs
// included.
std::wstring wide(const std::string& s) {
  std::u16string u = utf8::toUtf16(s);
  return std::wstring(u.begin(), u.end());
}


Error opError(const char* op, const std::string& path, DWORD code) {
  return Error(fmt("%s %s: %s", op, path, windowsErrorText(code)));
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The folder part of `path`, or "" when there is none.
std::string dirName(const std::string& path) {
  // Everything after the last separator is dropped, then the separators before it: "C:\a\b" stops
  // at i = 5, end becomes 4 and the result is "C:\a". A path without a separator, such as "C:key",
  // gives "".
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1])) i--;
  if (i == 0) return "";
  size_t end = i - 1;
  while (end > 0 && isSeparator(path[end - 1])) end--;
  if (end == 0) return path.substr(0, 1);
  // For "C:\key" end is 2, and the separator is kept because "C:" alone means the current folder
  // of that drive.
  if (end == 2 && path[1] == ':') return path.substr(0, 3);  // "C:\"
  return path.substr(0, end);
}

bool isDir(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wide(path).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would pass
  // for a folder.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Result<std::string> readFileLimited(const std::string& path, size_t maxBytes) {
  // Others may read and write the file meanwhile, but without FILE_SHARE_DELETE it cannot be
  // deleted or renamed until the handle is closed.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return opError("open", path, GetLastError());
  // Turns away pipes and devices such as the console, which can be opened by name too.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Error(fmt("read %s: not a regular file", path));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = GetLastError();
      CloseHandle(h);
      return opError("read", path, code);
    }
    // At the end of the file ReadFile succeeds with a count of zero.
    if (n == 0) break;
    if (data.size() + n > maxBytes) {
      CloseHandle(h);
      return Error(fmt("read %s: larger than %d bytes", path, maxBytes));
    }
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Status makeDirs(const std::string& path, unsigned) {
  if (path.empty() || isDir(path)) return {};
  std::string parent = dirName(path);
  // dirName gives "C:\" for "C:\" itself, so the comparison ends the recursion at a drive that
  // does not exist.
  if (!parent.empty() && parent != path) {
    Status st = makeDirs(parent, 0);
    if (!st.ok()) return st;
  }
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Another process may have made the folder since the check above; a plain file of that name
    // gives the same code, hence isDir.
    if (code == ERROR_ALREADY_EXISTS && isDir(path)) return {};
    return opError("mkdir", path, code);
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned) {
  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  // CREATE_NEW fails on a name already taken, and the loop then tries another. The tick count
  // advances in coarse steps, so adding attempt is what makes quick retries differ.
  for (unsigned attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
    tmp = fmt("%s.tmp-%x-%x", path, uint64_t(GetCurrentProcessId()),
              uint64_t(GetTickCount64() + attempt));
    h = CreateFileW(wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
    // Another name would not help against other errors, such as a missing folder.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return opError("open", path, GetLastError());
  auto fail = [&](const char* op, DWORD code) {
    // The handle must be closed before the delete: it was opened with no sharing, so the file
    // could not be removed while it is open.
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(wide(tmp).c_str());
    return opError(op, path, code);
  };
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a 32-bit count, so large content goes out in pieces of at most 1 GiB; 2.5
    // GiB takes at least three writes.
    DWORD want = bytes.size() > 1u << 30 ? 1u << 30 : DWORD(bytes.size());
    if (!WriteFile(h, bytes.data(), want, &n, nullptr)) return fail("write", GetLastError());
    bytes.remove_prefix(n);
  }
  if (!FlushFileBuffers(h)) return fail("sync", GetLastError());
  CloseHandle(h);
  // Keeps fail from closing the handle twice if the move fails. The move itself needs the unshared
  // handle closed.
  h = INVALID_HANDLE_VALUE;
  if (!MoveFileExW(wide(tmp).c_str(), wide(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", GetLastError());
  }
  return {};
}

std::optional<unsigned> accessRights(const std::string&) { return std::nullopt; }

std::optional<std::string> homeDir() {
  for (const wchar_t* name : {L"USERPROFILE", L"HOME"}) {
    const wchar_t* v = _wgetenv(name);
    if (v != nullptr && v[0] != L'\0') {
      std::wstring w(v);
      // The wide lookup and the conversion to UTF-8 keep names outside the ANSI code page intact.
      return utf8::fromUtf16(std::u16string(w.begin(), w.end()));
    }
  }
  return std::nullopt;
}

}  // namespace bgt::platform
