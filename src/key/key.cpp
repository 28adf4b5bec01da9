#include "key/key.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/build_config.h"
#include "base/format.h"
#include "base/json_depth.h"
#include "base/utf8.h"
#include "key/line_editor.h"
#include "platform/fs.h"
#include "terminal/terminal.h"

namespace bgt {

namespace {

// A configuration file is a few dozen bytes, one flat object; anything past
// these limits is not one, and reading or parsing it is not attempted (the
// depth is generous so that a hand-edited file with other settings nested
// in it still reads).
constexpr size_t kMaxConfigBytes = 1 << 20;
constexpr int kMaxConfigDepth = 64;

// The build tool's prefix for the temporary executables of its own checks.
constexpr std::string_view kBuildToolTempPrefix = "cmTC_";

bool isSeparator(char c, bool windows) { return c == '/' || (windows && c == '\\'); }

// A pattern compiled once and kept for the life of the process. RE2 matches
// in linear time, so text of any length costs time in proportion to it.
const RE2* compilePattern(const char* text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return new RE2(text, opts);
}

bool matchesPattern(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// A BGT_API value that is a bare http(s) origin.
bool isAPIOrigin(std::string_view text) {
  static const RE2* re = compilePattern(R"(^https?://[A-Za-z0-9.:\[\]-]+$)");
  return matchesPattern(*re, text);
}

// Folds a code point for a comparison without regard to letter case: ASCII
// letters, and the Kelvin sign, whose simple case folding is "k".
uint32_t foldCase(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212a) return 'k';
  return cp;
}

// True when `name` is `want` (lower-case ASCII) in any letter case, with
// Unicode's case folding.
bool isMemberName(std::string_view name, std::string_view want) {
  size_t i = 0;
  for (char w : want) {
    if (i >= name.size()) return false;
    utf8::Decoded d = utf8::decode(name.substr(i));
    if (!d.valid || foldCase(d.codePoint) != uint32_t(w)) return false;
    i += d.length;
  }
  return i == name.size();
}

// Follows the parse of a configuration file and keeps the value of the last
// top-level member with a given name in any letter case ("apikey" for the
// key): the string, or nothing when that value is not a string. It sees the
// members in the order of the text, which a parsed value (sorted by name, one
// member per exact name) no longer shows, and builds nothing.
class SavedMemberFinder {
 public:
  using json = nlohmann::json;

  explicit SavedMemberFinder(std::string_view name) : name_(name) {}

  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(json::number_integer_t) { return scalar(std::nullopt); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(std::nullopt); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(std::nullopt); }
  bool string(json::string_t& s) { return scalar(s); }
  bool binary(json::binary_t&) { return scalar(std::nullopt); }
  bool start_object(std::size_t) {
    if (depth_ == 0) topIsObject_ = true;
    return open();
  }
  bool key(json::string_t& name) {
    if (depth_ == 1) nameMatches_ = isMemberName(name, name_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool topIsObject() const { return topIsObject_; }
  const std::optional<std::string>& value() const { return value_; }

 private:
  // A member value at the top level of the object.
  bool memberValue(std::optional<std::string> v) {
    if (depth_ == 1 && topIsObject_ && nameMatches_) value_ = std::move(v);
    return true;
  }
  bool scalar(std::optional<std::string> v) { return memberValue(std::move(v)); }
  bool open() {
    memberValue(std::nullopt);
    ++depth_;
    return true;
  }
  bool close() {
    depth_--;
    return true;
  }

  const std::string_view name_;
  int depth_ = 0;
  bool topIsObject_ = false;
  bool nameMatches_ = false;
  std::optional<std::string> value_;
};

// The folder part of `path`, or "" when it has none.
std::string folderOf(const std::string& path, bool windows) {
  size_t i = path.size();
  while (i > 0 && !isSeparator(path[i - 1], windows)) i--;
  if (i == 0) return "";
  size_t end = i - 1;
  while (end > 0 && isSeparator(path[end - 1], windows)) end--;
  return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

std::string& programPath() {
  static std::string path;
  return path;
}

}  // namespace

bool wellFormedKey(std::string_view key) {
  static const RE2* re = compilePattern(R"(^bgt_[A-Za-z0-9_-]{16,128}$)");
  return matchesPattern(*re, key);
}

const char* keySourceName(KeySource source) {
  switch (source) {
    case KeySource::None:
      break;
    case KeySource::Env:
      return "env";
    case KeySource::Config:
      return "config";
    case KeySource::Prompt:
      return "prompt";
  }
  return "";
}

GetenvFn processEnv() {
  return [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
}

Result<std::optional<KeyResult>> resolveKey(const GetenvFn& getenv, const PromptFn& prompt,
                                            const std::string& path) {
  using Found = std::optional<KeyResult>;
  std::string fromEnv(trimUnicodeSpace(getenv("BGT_API_KEY")));
  if (!fromEnv.empty()) return Found(KeyResult{fromEnv, KeySource::Env});
  std::string saved = readSavedKey(path);
  if (!saved.empty()) return Found(KeyResult{saved, KeySource::Config});
  Result<PromptAnswer> typed = prompt(kKeyPromptText);
  if (!typed.ok()) return typed.error();
  if (typed->line.empty()) return Found();
  return Found(KeyResult{typed->line, KeySource::Prompt});
}

namespace {

// The string value of the configuration text's last top-level member named
// `name` in any letter case; nothing when there is none or it is no string.
std::optional<std::string> savedMember(std::string_view text, std::string_view name) {
  if (text.size() > kMaxConfigBytes) return std::nullopt;
  SavedMemberFinder finder(name);
  bool ok = false;
  try {
    ok = saxParseWithDepth(text, finder, kMaxConfigDepth);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (!ok || !finder.topIsObject()) return std::nullopt;
  return finder.value();
}

}  // namespace

std::string savedKeyFromText(std::string_view text) {
  std::optional<std::string> v = savedMember(text, "apikey");
  return v && wellFormedKey(*v) ? *v : "";
}

std::string savedProxyFromText(std::string_view text) {
  return savedMember(text, "proxy").value_or("");
}

std::string readSavedProxy(const std::string& path) {
  Result<std::string> text = platform::readFileLimited(path, kMaxConfigBytes);
  if (!text.ok()) return "";
  return savedProxyFromText(*text);
}

std::string readSavedKey(const std::string& path) {
  Result<std::string> text = platform::readFileLimited(path, kMaxConfigBytes);
  if (!text.ok()) return "";
  return savedKeyFromText(*text);
}

Status saveKey(std::string_view key, const std::string& path) {
  return saveConfig(key, readSavedProxy(path), path);
}

Status saveConfig(std::string_view key, std::string_view proxy, const std::string& path) {
  Status dirs = platform::makeDirs(folderOf(path, kWindows), 0700);
  if (!dirs.ok()) return dirs;
  nlohmann::json obj = nlohmann::json::object();
  obj["apiKey"] = std::string(key);
  if (!proxy.empty()) obj["proxy"] = std::string(proxy);
  std::string bytes = obj.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return platform::replaceFile(path, bytes, 0600);
}

Result<PromptAnswer> promptKey(const std::string& text) {
  std::unique_ptr<terminal> t = openTerminal();
  if (!t) return PromptAnswer{"", false};
  Result<std::string> line = readTerminalLine(*t, text, /*hide=*/true);
  t->close();
  if (!line.ok()) {
    if (line.error().is(ErrorKind::Interrupted)) return line.error();
    return PromptAnswer{"", true};
  }
  return PromptAnswer{std::move(line).value(), true};
}

std::string noKeyHelp(std::string_view apiOrigin) {
  std::string name = progName();
  return fmt(
      "burrowgate: no API key. Create a tunnel-only key at %s/tunnels, then run:\n"
      "\n"
      "  POSIX:      BGT_API_KEY=bgt_\u2026 %s http <port>\n"
      "  PowerShell: $env:BGT_API_KEY=\"bgt_\u2026\"; %s.exe http <port>\n"
      "\n"
      "Or run it in a terminal to be prompted (add --save to remember the key).",
      apiOrigin, name, name);
}

void setProgramPath(std::string path) { programPath() = std::move(path); }

std::string progName() { return progNameFrom(programPath(), kWindows); }

std::string progNameFrom(std::string_view path, bool windows) {
  // The last path element; "." for an empty path.
  std::string_view base = ".";
  if (windows && path.size() >= 2 && path[1] == ':') path.remove_prefix(2);  // drive letter
  if (!path.empty()) {
    while (path.size() > 1 && isSeparator(path.back(), windows)) path.remove_suffix(1);
    size_t i = path.size();
    while (i > 0 && !isSeparator(path[i - 1], windows)) i--;
    // A path of separators only keeps one of them.
    base = i == path.size() ? path.substr(path.size() - 1) : path.substr(i);
  }
  constexpr std::string_view exe = ".exe";
  if (base.size() > 3 && base.size() >= exe.size() &&
      base.substr(base.size() - exe.size()) == exe) {
    base.remove_suffix(exe.size());
  }
  if (base.empty() || base == "." || base.substr(0, 7) == "__debug" ||
      base.substr(0, kBuildToolTempPrefix.size()) == kBuildToolTempPrefix) {
    return "bgt-tunnel";
  }
  return std::string(base);
}

std::string defaultAPIFromEnv(const GetenvFn& getenv) {
  const std::string raw = getenv("BGT_API");
  std::string_view v = trimUnicodeSpace(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (isAPIOrigin(v)) return std::string(v);
  return build::kDefaultAPI;
}

std::vector<std::string> configRightsWarnings(const std::string& path) {
  std::vector<std::string> out;
  auto octal = [](unsigned mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777u);
    return std::string(buf);
  };
  const std::string folder = folderOf(path, kWindows);
  if (std::optional<unsigned> rights = platform::accessRights(folder);
      !folder.empty() && rights && (*rights & 077) != 0) {
    out.push_back(
        fmt("warning: the folder %s is open to other users (rights %s); fix it with: "
            "chmod 700 %s",
            folder, octal(*rights), folder));
  }
  if (std::optional<unsigned> rights = platform::accessRights(path); rights && (*rights & 077)) {
    out.push_back(
        fmt("warning: %s can be read or changed by other users (rights %s); fix it "
            "with: chmod 600 %s",
            path, octal(*rights), path));
  }
  return out;
}

std::string configPath() {
  const char sep = platform::kPathSeparator;
  std::string path = platform::homeDir().value_or(".");
  // No doubled separator after a home folder given with a trailing one.
  while (path.size() > 1 && isSeparator(path.back(), kWindows)) path.pop_back();
  if (!isSeparator(path.back(), kWindows)) path += sep;
  return path + ".config" + sep + "burrowgate" + sep + "config.json";
}

}  // namespace bgt
