// File and folder operations the API key storage needs: reading a small file
// whole, creating folders with given rights, replacing a file atomically with
// owner-only rights, and the home folder. Error texts name the operation and
// the path ("mkdir /x/y: Permission denied").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace bgt::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// The whole content of the file at `path`, or an error when it cannot be read
// or holds more than `maxBytes` bytes (then nothing beyond the limit is read).
Result<std::string> readFileLimited(const std::string& path, size_t maxBytes);

// Creates the folder `path` and every missing parent with rights `mode`
// (exactly, whatever the umask; on Windows the inherited access list).
// Folders that exist are left as they are.
Status makeDirs(const std::string& path, unsigned mode);

// Replaces the content of `path` with `bytes` so that a reader sees either the
// old file or the whole new one, and the new bytes never sit in a file with
// rights wider than `mode`: they go to a new file in the same folder created
// with `mode`, flushed to disk and renamed over `path`, which then gets `mode`
// explicitly. A symbolic link at `path` is followed, so the file it names is
// replaced. On failure `path` is unchanged and no temporary file is left.
// On Windows the new file takes the folder's inherited access list instead of
// `mode`.
Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode);

// The access rights of the file or folder at `path` (its permission bits,
// such as 0644), symbolic links followed; nothing when it does not exist or
// cannot be examined, and always nothing on Windows, whose files have access
// lists instead.
std::optional<unsigned> accessRights(const std::string& path);

// The user's home folder: $HOME when set and not empty, else the password
// database entry of the current user (on Windows: USERPROFILE, then HOME);
// nothing when none gives one.
std::optional<std::string> homeDir();

}  // namespace bgt::platform
