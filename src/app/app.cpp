#include "app/app.h"

#include "api/identity.h"
#include "app/tunnel.h"
#include "args/args.h"
#include "base/color.h"
#include "base/format.h"
#include "key/key.h"
#include "menu/menu.h"

namespace bgt {

namespace {

// The exit code of a program ended by Ctrl-C (128 + SIGINT), as shells report it.
constexpr int kExitInterrupted = 130;

// True when `args`, after a leading "-", hold nothing but --api settings
// ("--api <value>" or "--api=<value>"); an empty list qualifies.
bool menuOnlyAPI(const std::vector<std::string>& args) {
  size_t i = (!args.empty() && args[0] == "-") ? 1 : 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--api") {
      i += 2;  // the value is not examined
    } else if (a.rfind("--api=", 0) == 0) {
      i++;
    } else {
      return false;
    }
  }
  return true;
}

// What the menu borrows from the start-up: tunnel runs start exactly as for
// the http command, and the menu's REST calls use the HTTP client a run
// would use.
MenuStart menuStart() {
  MenuStart s;
  s.startTunnel = startTunnel;
  s.httpClient = [] {
    // The menu uses only the HTTP client; the line writers go nowhere. Its
    // REST calls take the saved proxy, as its tunnel runs do; a bad one is
    // said when a run starts.
    LineFn nowhere = [](std::string_view) {};
    Result<ProxySetting> proxy = proxySetting("", configPath());
    return defaultDeps(nowhere, nowhere, {}, proxy.ok() ? *proxy : ProxySetting{}).HTTP;
  };
  return s;
}

}  // namespace

int realMain(const std::vector<std::string>& args, Writer& stdoutW, Writer& stderrW) {
  const std::string defaultAPI = defaultAPIFromEnv(processEnv());

  Result<CliArgs> parsed = parseArgs(args, defaultAPI);
  if (!parsed) {
    const std::string& msg = parsed.error().message();
    if (msg == "Missing command" && menuOnlyAPI(args)) {
      std::vector<std::string> rest(args);
      if (!rest.empty() && rest[0] == "-") rest.erase(rest.begin());
      MenuOutcome menu = tryMenu(rest, defaultAPI, stdoutW, stderrW, menuStart());
      if (menu.ran) return menu.code;
    }
    stderrW.write(colorFatal(fmt("burrowgate: %s\n\n%s\n", msg, usageText()),
                             colorFor(colorModeOf(args), stderrW)));
    return 2;
  }
  const CliArgs& a = *parsed;
  if (a.Command == "help") {
    stdoutW.write(usageText() + "\n");
    return 0;
  }
  if (a.Command == "version") {
    stdoutW.write(std::string(kVersion) + "\n");
    return 0;
  }

  // The http command needs a key: environment, then the saved one, then the
  // console prompt. A missing or malformed key ends here; there is no retry.
  // Ctrl-C at the prompt ends the program as an interrupt does; the prompt
  // has put the terminal back already.
  const bool errColor = colorFor(a.Color, stderrW);
  const std::string keyFile = configPath();
  for (const std::string& w : configRightsWarnings(keyFile)) {
    const std::string line = "burrowgate: " + w + "\n";
    stderrW.write(errColor ? colorWarnings(line) : line);
  }
  Result<std::optional<KeyResult>> found = resolveKey(processEnv(), promptKey, keyFile);
  if (!found.ok()) {
    if (findKind(found.error(), ErrorKind::Interrupted) != nullptr) return kExitInterrupted;
    stderrW.write(colorFatal(fmt("burrowgate: %s\n", found.error()), errColor));
    return 1;
  }
  const std::optional<KeyResult>& key = *found;
  if (!key) {
    stderrW.write(colorFatal(noKeyHelp(a.API) + "\n", errColor));
    return 2;
  }
  if (!wellFormedKey(key->Key)) {
    stderrW.write(colorFatal(fmt("burrowgate: the API key from %s does not look like bgt_\u2026\n",
                                 keySourceName(key->Source)),
                             errColor));
    return 2;
  }

  return startTunnel(a, key->Key, key->Source, keyFile, stdoutW, stderrW);
}

}  // namespace bgt
