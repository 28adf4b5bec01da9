/*
 * Reads and replaces files, creates folders and finds the home folder through direct POSIX calls.
 * Where a failure needs cleanup, errno is taken first, since closing or unlinking could change it,
 * and opError then turns it into the error text. No state is kept between calls. Path splitting
 * serves two of the operations: it gives makeDirs the parent to recurse into and replaceFile the
 * folder for its temporary file.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/io.h"

namespace bgt::platform {

namespace {

Error opError(const char* op, const std::string& path, int err) {
  return Error(fmt("%s %s: %s", op, path, errnoText(err)));
}

// The folder part of `path` ("" when there is none; "/" for a file in the root).
std::string dirName(const std::string& path) {
  // Runs of slashes before the last name are dropped: "/a//b" has its last slash at 3, end moves
  // back to 2 and the result is "/a". For "/b" end is 0, which stands for the root.
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  size_t end = slash;
  while (end > 0 && path[end - 1] == '/') end--;
  return end == 0 ? "/" : path.substr(0, end);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int closeFd(int fd) {
  // The descriptor is released even when close fails, so it is never retried.
  return ::close(fd);
}

}  // namespace

std::optional<unsigned> accessRights(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type bits, so 0100644 gives 0644; set-user-ID, set-group-ID and sticky
  // bits stay.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<std::string> readFileLimited(const std::string& path, size_t maxBytes) {
  // Non-blocking open, so that a FIFO in the file's place cannot hang the read.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return opError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    closeFd(fd);
    return opError("stat", path, err);
  }
  // Checked on the open descriptor, so the answer holds for the very file that is read. A folder
  // opens without error and is turned away here.
  if (!S_ISREG(st.st_mode)) {
    closeFd(fd);
    return Error(fmt("read %s: not a regular file", path));
  }
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      closeFd(fd);
      return opError("read", path, err);
    }
    if (n == 0) break;
    // Checked before appending, so data never exceeds the limit: with 20000 allowed and 16384
    // held, a further 4000 bytes make 20384 and fail. Exactly maxBytes bytes pass, and an empty
    // file gives an empty string.
    if (data.size() + size_t(n) > maxBytes) {
      closeFd(fd);
      return Error(fmt("read %s: larger than %d bytes", path, maxBytes));
    }
    data.append(buf, size_t(n));
  }
  closeFd(fd);
  return data;
}

Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return {};
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  // The root is its own parent, so without the second test the recursion would not end there.
  if (!parent.empty() && parent != path) {
    Status st2 = makeDirs(parent, mode);
    if (!st2.ok()) return st2;
  }
  if (::mkdir(path.c_str(), mode_t(mode)) != 0) {
    // A trailing slash also leads to EEXIST: for "a/b/" the parent is "a/b", which the recursion
    // has just made.
    int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return opError("mkdir", path, err);
  }
  // The umask may have taken bits away; the folder gets the rights asked for.
  if (::chmod(path.c_str(), mode_t(mode)) != 0) return opError("chmod", path, errno);
  return {};
}

Status replaceFile(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string target = path;
  struct stat lst;
  if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      free(real);
    }
  }
  // The temporary file shares the target's folder because rename cannot cross file systems. A
  // target "/x/key" gives the template "/x/.key.tmp-XXXXXX".
  std::string dir = dirName(target);
  std::string tmpl =
      (dir.empty() ? "" : (dir == "/" ? "/" : dir + "/")) + "." + baseName(target) + ".tmp-XXXXXX";
  std::vector<char> tmp(tmpl.begin(), tmpl.end());
  tmp.push_back('\0');
  // mkostemp creates the file with O_EXCL and owner-only rights.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return opError("open", target, errno);
  std::string tmpPath(tmp.data());
  auto fail = [&](const char* op, int err) {
    if (fd >= 0) closeFd(fd);
    ::unlink(tmpPath.c_str());
    return opError(op, target, err);
  };
  // The rights are set before the first byte is written, and fchmod is not subject to the umask.
  if (fchmod(fd, mode_t(mode)) != 0) return fail("chmod", errno);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    rest.remove_prefix(size_t(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("sync", errno);
  int rc = closeFd(fd);
  // Tells fail that the descriptor is gone; closing the number again could hit a file another
  // thread has just opened.
  fd = -1;
  if (rc != 0) return fail("write", errno);
  if (::rename(tmpPath.c_str(), target.c_str()) != 0) return fail("rename", errno);
  // The rename itself is made durable by syncing the folder; a failure there
  // does not undo the replacement and is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    closeFd(dfd);
  }
  if (::chmod(target.c_str(), mode_t(mode)) != 0) return opError("chmod", target, errno);
  return {};
}

std::optional<std::string> homeDir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return std::string(home);
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest. The size is only a start: each ERANGE
  // doubles it, so from 16384 the eighth and last attempt uses 2 MiB.
  size_t size = hint > 0 ? size_t(hint) : 16384;
  for (int attempt = 0; attempt < 8; attempt++) {
    std::vector<char> buf(size);
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      size *= 2;
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // Copied because pw_dir points into buf, which is freed on return.
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace bgt::platform
