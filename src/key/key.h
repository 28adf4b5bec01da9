// The API key: where it comes from (environment, configuration file, console
// prompt), how it is saved, and the start-up helpers that go with it: the
// no-key help text, the program name and the default API origin.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bgt {

// Where an API key came from: BGT_API_KEY, the configuration file or the
// console prompt; None when there is no key.
enum class KeySource { None, Env, Config, Prompt };

// The source's name in messages: "env", "config" or "prompt"; "" for None.
const char* keySourceName(KeySource source);

// A key and where it came from.
struct KeyResult {
  std::string Key;
  KeySource Source = KeySource::None;
};

// Looks up an environment variable; "" when it is unset.
using GetenvFn = std::function<std::string(const std::string& name)>;

// What a prompt produced: the entered line, and whether a console was there.
struct PromptAnswer {
  std::string line;
  bool console = false;
};
// Shows a prompt and reads the answer; an error of kind Interrupted when the
// user pressed Ctrl-C instead of answering.
using PromptFn = std::function<Result<PromptAnswer>(const std::string& text)>;

// The environment of this process.
GetenvFn processEnv();

// True when `key` has the API key format: "bgt_" followed by 16 to 128
// letters, digits, "_" or "-".
bool wellFormedKey(std::string_view key);

// The key for a tunnel run: BGT_API_KEY (trimmed, not checked), else the key
// saved in the file at `path`, else what `prompt` returns. Nothing when all
// three come up empty. The caller checks the key's form. The prompt's error
// (Ctrl-C) is passed on unchanged.
Result<std::optional<KeyResult>> resolveKey(const GetenvFn& getenv, const PromptFn& prompt,
                                            const std::string& path);

// The key saved in the file at `path`, or "" when there is none (missing or
// unreadable file, not a JSON object, no well-formed "apiKey"). Never fails.
std::string readSavedKey(const std::string& path);

// The key in a configuration file's text: the last top-level member whose
// name is "apiKey" in any letter case, when its value is a string of the key
// format; "" otherwise. Bounded work for any input.
std::string savedKeyFromText(std::string_view text);

// The proxy setting in a configuration file's text: the string value of the
// last top-level member named "proxy" in any letter case; "" when there is
// none. Checked where it is used.
std::string savedProxyFromText(std::string_view text);

// The proxy setting saved in the file at `path`; "" when there is none.
std::string readSavedProxy(const std::string& path);

// Saves `key` (and `proxy` when not empty) as the file at `path`, creating
// missing folders (owner-only rights); the file ends with owner read and
// write only. The error names the failing operation and path; on error the
// file is unchanged.
Status saveConfig(std::string_view key, std::string_view proxy, const std::string& path);

// saveConfig with the proxy the file holds already, which stays.
Status saveKey(std::string_view key, const std::string& path);

// Warnings for the configuration file at `path` and its folder when either
// exists with rights wider than owner-only (others could read the key or put
// their own in its place): one line each, naming the path and the chmod that
// fixes it, without the "burrowgate: " prefix. Empty when both are
// owner-only or missing. The key itself is never read for this.
std::vector<std::string> configRightsWarnings(const std::string& path);

// Reads a key on the console with hidden entry. Returns the trimmed line and
// console=true, or console=false when there is no console. Ctrl-C gives an
// error of kind Interrupted, with the terminal's settings already put back.
// Blocks until the line ends.
Result<PromptAnswer> promptKey(const std::string& text);

// The help shown when no key was found: six lines, no final line feed.
std::string noKeyHelp(std::string_view apiOrigin);

// Records the path the program was started by (argv[0]) for progName. Called
// once by main before anything else runs.
void setProgramPath(std::string path);

// The program name for help texts, from the recorded start path.
std::string progName();

// progName for a given start path; `windows` makes "\" a separator too.
std::string progNameFrom(std::string_view path, bool windows);

// The API origin to use when --api is not given: BGT_API without surrounding
// white space and trailing "/" when it is a bare http(s) origin, otherwise the
// built-in default.
std::string defaultAPIFromEnv(const GetenvFn& getenv);

// The configuration file: <home>/.config/burrowgate/config.json, with "." for
// the home folder when it cannot be determined.
std::string configPath();

// The text of the key prompt at start-up.
inline constexpr const char* kKeyPromptText =
    "burrowgate API key (bgt_\u2026, from your account page): ";

}  // namespace bgt
