// The interactive menu, shown when the program starts without a command on a
// console: expose a local port, list the user's tunnels, attach to one, delete
// one, and enter or save the API key. A tunnel run started from it owns the
// process until it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/http_client.h"
#include "args/args.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/output.h"
#include "key/key.h"
#include "terminal/terminal.h"

namespace bgt {

// What tryMenu did: whether the menu ran and, if so, the exit code it chose.
struct MenuOutcome {
  bool ran = false;
  int code = 0;
};

// What the start-up lends the menu, which cannot reach the start-up itself:
// the way a tunnel run starts and the HTTP client a run uses for the service.
struct MenuStart {
  // Runs the tunnel of `args` with `key` from `source`; `keyFile` is the
  // configuration file. Returns the run's exit code.
  std::function<int(const CliArgs& args, const std::string& key, KeySource source,
                    const std::string& keyFile, Writer& stdoutW, Writer& stderrW)>
      startTunnel;
  // Builds the HTTP client for the service's REST API; called once, and only
  // when a console exists.
  std::function<std::shared_ptr<HttpClient>()> httpClient;
};

// Runs the menu on the console when one can be opened. `args` are the
// remaining arguments (only --api settings, no leading "-"), `defaultAPI` the
// origin in effect. Reports that the menu did not run when the --api settings
// are rejected or there is no console; the caller then prints its usage
// error. Blocks until the menu is left or the tunnel run started from it ends.
MenuOutcome tryMenu(const std::vector<std::string>& args, const std::string& defaultAPI,
                    Writer& stdoutW, Writer& stderrW, const MenuStart& start);

// The error that carries an exit code out of the menu's dialogue: kind
// MenuExit, text "exit " and the code.
Error errMenuExit(int code);

// The code of the first errMenuExit in the chain of `err`, or nothing.
std::optional<int> menuExitCode(const Error& err);

// The first six bytes of `key` (all of it when shorter) and "…": enough to
// tell keys apart, while the part after "bgt_" stays almost wholly hidden.
std::string keyPreview(std::string_view key);

// A remaining time as the listing shows it, in whole minutes rounded down:
// "1d1h", "2d", "2h5m", "3h", "45m". Minutes are not shown from one day on.
std::string fmtLeft(std::chrono::milliseconds left);

// The menu's only way to talk to the user. Abstract so that the dialogue can
// be driven by a script in tests; ttyMenuIO is the real one.
//
// Thread safety: implementations need not be safe; one task talks.
class menuIO {
 public:
  virtual ~menuIO() = default;
  // Shows one line.
  virtual void println(std::string_view text) = 0;
  // Shows `prompt` and reads one line, trimmed; `hide` shows nothing of what
  // is typed. errInterrupted() on Ctrl-C, errEOF() or a console error when
  // input ends. Blocks.
  virtual Result<std::string> readLine(std::string_view prompt, bool hide) = 0;
};

// menuIO over a console terminal, through the line editor.
//
// Thread safety: unsafe; one task.
class ttyMenuIO : public menuIO {
 public:
  explicit ttyMenuIO(terminal& t) : t(t) {}
  void println(std::string_view text) override;
  Result<std::string> readLine(std::string_view prompt, bool hide) override;

  terminal& t;
};

// Runs a tunnel for the parsed arguments with a key and its source; returns
// the run's exit code.
using StartRunFn =
    std::function<int(const CliArgs& args, const std::string& key, KeySource source)>;
using NowFn = std::function<WallTime()>;

// The menu and its dialogue. The methods print through `io` and ask through
// ask(); only errMenuExit errors leave them.
//
// Thread safety: unsafe; the menu runs on one task.
struct menu {
  std::string origin;                // API origin, as parseArgs normalised it
  menuIO* io = nullptr;              // not owned
  GetenvFn getenv;                   // the environment
  std::string keyFile;               // the configuration file
  HttpClient* httpClient = nullptr;  // not owned
  NowFn now;                         // wall time, for expiry texts
  StartRunFn startRun;               // starts a tunnel run
  std::optional<KeyResult> key;      // the key in use, if any

  // How long one request to the service may take, reading the answer
  // included.
  std::chrono::milliseconds restDeadline{20000};

  // The dialogue from the title on: the exit code of a tunnel run started
  // from it, 2 for an argument list the parser refused, 0 for quitting; an
  // errMenuExit when a question ended with Ctrl-C or end of input.
  Result<int> run();

  // Asks one question. The trimmed answer; errMenuExit(130) on Ctrl-C,
  // errMenuExit(0) on end of input or a console failure.
  Result<std::string> ask(std::string_view prompt, bool hide);
  // Asks "<label> [<def>]: " until `check` (an error message, empty when the
  // value is good) accepts the answer or, for an empty answer, `def`.
  Result<std::string> askDefault(std::string_view label, std::string_view def,
                                 const std::function<std::string(const std::string&)>& check);
  // Takes the key from BGT_API_KEY (unchecked) or else the configuration
  // file; leaves `key` as it is when neither has one.
  void loadKey();
  // Asks for a key on the hidden prompt until one of the key format is given,
  // makes it the key in use, and saves it when the user agrees.
  Status askKey();
  // The line that tells where the key in use came from.
  std::string keyStatus() const;
  // Asks for the port (and, for a new tunnel, the host) and starts the run;
  // `tunnelID` empty makes a new tunnel.
  Result<int> expose(const std::string& tunnelID);

  // The service's API with the key in use.
  TunnelAPI api() const;
  // Prints why a request to the service failed: that it got no answer, or
  // `what` and the service's refusal.
  void printFailure(const Error& err, std::string_view what);
  // The user's tunnels, or nothing after printing why not.
  std::optional<std::vector<ListedTunnel>> fetchTunnels();
  // The expiry text of `t` at the menu's current time.
  std::string expires(const ListedTunnel& t) const;
  // Prints the numbered list (or that there is none) and returns it; nothing
  // when there is no tunnel or the list could not be had.
  std::optional<std::vector<ListedTunnel>> listTunnels();
  // Lists the tunnels and asks for one by its number; nothing for going back.
  Result<std::optional<ListedTunnel>> pick(std::string_view prompt);
  // Picks a tunnel, asks for confirmation and deletes it.
  Status deleteOne();
};

// Builds the menu (with no key), runs it and returns the exit code, that of
// an errMenuExit included.
int runMenu(const std::string& origin, menuIO& io, GetenvFn getenv, const std::string& keyFile,
            HttpClient& httpClient, NowFn now, StartRunFn startRun);

}  // namespace bgt
