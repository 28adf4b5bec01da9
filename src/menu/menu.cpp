/*
 * Runs a question-and-answer loop on a console that manages tunnels and can start a tunnel run.
 * tryMenu checks the arguments, opens the console and calls runMenu, which fills a menu and enters
 * its loop. Questions go through ask, which turns a failed read into an errMenuExit error; callers
 * pass that error up unchanged until runMenu makes it the exit code. Failed service requests and
 * failed key saves are printed instead, and the loop goes on. The key in use is shared state:
 * loadKey and askKey set it, while api, keyStatus and expose read it.
 */
#include "menu/menu.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/printable.h"
#include "key/line_editor.h"

namespace bgt {

namespace {

using namespace std::chrono_literals;

// The shell convention for a process ended by Ctrl-C: 128 plus 2, the number of SIGINT.
constexpr int kExitInterrupted = 130;

const char* const kTitle = "BurrowGate tunnels";
const char* const kChoosePrompt = "Choose [1-5, q]: ";
const char* const kOptionLines[] = {
    "  1) Expose a local port", "  2) List my tunnels",        "  3) Attach to an existing tunnel",
    "  4) Delete a tunnel",     "  5) Save or change API key", "  q) Quit",
};
const char* const kAttachPrompt = "Attach to tunnel number (Enter to go back): ";
const char* const kDeletePrompt = "Delete tunnel number (Enter to go back): ";
// Kept as text because the defaults take the same path as typed answers: through the check, then
// into an argument list.
const char* const kDefaultPort = "3000";
const char* const kDefaultHost = "127.0.0.1";
// What the menu's message for a rejected key tells the user to do.
constexpr std::string_view kChangeKeyHint = "Use option 5 to change it.";

// Expiry instants are kept within the range of JavaScript dates (100 million
// days either side of the epoch): far beyond any real expiry, yet small
// enough that the arithmetic in milliseconds and the local-time conversion
// cannot overflow, whatever number the service sends.
constexpr double kMaxInstantMs = 8.64e15;

// `ms` rounded to the nearest whole minute, a half minute away from zero.
int64_t roundToMinutes(int64_t ms) {
  // Integer division drops the fraction towards zero, so the rest decides whether to step one
  // further out. 90000 ms gives 1 with rest 30000 and becomes 2; -90000 ms becomes -2; 89999 ms
  // stays 1.
  int64_t m = ms / 60000;
  int64_t rest = ms % 60000;  // has the sign of ms
  if (rest >= 30000) m++;
  if (rest <= -30000) m--;
  return m;
}

// "YYYY-MM-DD HH:MM" of an instant in the local time zone.
std::string localMinute(int64_t ms) {
  // Plain division would round instants before the epoch up to the later second. Subtracting 999
  // first rounds them down: -1 ms gives -1000 / 1000 = -1, and -1000 ms gives -1999 / 1000 = -1.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &secs);
#else
  localtime_r(&secs, &tm);
#endif
  // Roomier than the usual 16 characters, since instants at the clamp limit have six-digit years.
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

// The number of an answer to "which tunnel": an optional sign and decimal
// digits, when it lies within 1 to `count`.
std::optional<size_t> pickNumber(std::string_view s, size_t count) {
  // The sign is remembered rather than rejected at once, so "-2" is read as a number and then
  // refused as out of range, while "+2" counts as 2.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    // Each character is still checked after the number has stopped growing. With a count of 3,
    // "12" reaches 12 and is refused at the end; "03" is accepted as 3.
    if (!ascii::isDigit(c)) return std::nullopt;
    // Anything past the count is out of range however long it goes on.
    if (n <= count) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative || n < 1 || n > count) return std::nullopt;
  return static_cast<size_t>(n);
}

// Suspension wins over the online flag: a tunnel with both set is listed as suspended.
const char* stateWord(const ListedTunnel& t) {
  if (t.Suspended) return "suspended";
  if (t.Online) return "online";
  return "offline";
}

}  // namespace

// --- Pieces ------------------------------------------------------------------

Error errMenuExit(int code) { return Error(fmt("exit %d", code), ErrorKind::MenuExit); }

// The code travels as text in the error's message, so this must stay in step with the format
// errMenuExit writes. The whole remainder has to be a number: "exit 130" gives 130, "exit 13x"
// gives nothing.
std::optional<int> menuExitCode(const Error& err) {
  const Error* e = findKind(err, ErrorKind::MenuExit);
  if (e == nullptr) return std::nullopt;
  std::string_view text = e->message();
  constexpr std::string_view prefix = "exit ";
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

std::string keyPreview(std::string_view key) { return std::string(key.substr(0, 6)) + "\u2026"; }

// Splits whole minutes into days, hours and minutes and shows at most two units. 1505 minutes are
// 1 day, 1 hour and 5 minutes and give "1d1h"; 125 give "2h5m". A unit that is zero is left out,
// except that less than an hour always shows minutes, even "0m".
std::string fmtLeft(std::chrono::milliseconds left) {
  const int64_t m = std::chrono::floor<std::chrono::minutes>(left).count();
  const int64_t days = m / 1440;
  const int64_t hours = (m / 60) % 24;
  const int64_t minutes = m % 60;
  if (days > 0 && hours > 0) return fmt("%dd%dh", days, hours);
  if (days > 0) return fmt("%dd", days);
  if (hours > 0 && minutes > 0) return fmt("%dh%dm", hours, minutes);
  if (hours > 0) return fmt("%dh", hours);
  return fmt("%dm", minutes);
}

// Text and line feed go out in a single write.
void ttyMenuIO::println(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  t.write(line);
}

Result<std::string> ttyMenuIO::readLine(std::string_view prompt, bool hide) {
  return readTerminalLine(t, prompt, hide);
}

// --- The dialogue --------------------------------------------------------------

Result<int> menu::run() {
  loadKey();
  io->println(kTitle);
  io->println(keyStatus());
  // With no key from the environment or the file, the user must enter one before the options
  // appear. Ctrl-C or end of input here leaves the menu at once.
  if (!key) {
    if (Status s = askKey(); !s.ok()) return s.error();
  }
  for (;;) {
    io->println("");
    for (const char* line : kOptionLines) io->println(line);
    Result<std::string> answer = ask(kChoosePrompt, false);
    if (!answer) return answer.error();
    const std::string choice = ascii::lower(*answer);
    // Starting a run ends the dialogue: its exit code becomes the menu's, and the options are not
    // shown again.
    if (choice == "1") return expose("");
    // The returned list is of no use here, since listTunnels has already printed it or the reason
    // there is none.
    if (choice == "2") {
      (void)listTunnels();
    } else if (choice == "3") {
      Result<std::optional<ListedTunnel>> picked = pick(kAttachPrompt);
      if (!picked) return picked.error();
      // An empty pick means the user went back or there was nothing to choose from, so the loop
      // shows the options again.
      if (*picked) return expose((*picked)->ID);
    } else if (choice == "4") {
      if (Status s = deleteOne(); !s.ok()) return s.error();
    } else if (choice == "5") {
      if (Status s = askKey(); !s.ok()) return s.error();
      io->println(keyStatus());
    } else if (choice == "q" || choice == "exit" || choice == "quit") {
      return 0;
    } else {
      io->println("Pick 1-5 or q.");
    }
  }
}

Result<std::string> menu::ask(std::string_view prompt, bool hide) {
  Result<std::string> line = io->readLine(prompt, hide);
  // This is where a failed read becomes an exit code: 130 for Ctrl-C, 0 for end of input or any
  // other read error. Callers need only hand the error on.
  if (!line) {
    // The line editor has ended the line on the console already.
    if (line.error().is(ErrorKind::Interrupted)) return errMenuExit(kExitInterrupted);
    return errMenuExit(0);
  }
  return line;
}

Result<std::string> menu::askDefault(std::string_view label, std::string_view def,
                                     const std::function<std::string(const std::string&)>& check) {
  const std::string prompt = fmt("%s [%s]: ", label, def);
  for (;;) {
    Result<std::string> answer = ask(prompt, false);
    if (!answer) return answer;
    // The default is checked like a typed value, so a default that `check` refuses would be
    // reported and asked for again on each Enter.
    std::string value = answer->empty() ? std::string(def) : std::move(answer).value();
    std::string problem = check(value);
    if (problem.empty()) return value;
    io->println(problem);
  }
}

void menu::loadKey() {
  // The environment wins over the saved key. A variable holding nothing but white space counts as
  // unset and falls through to the file.
  std::string fromEnv(trimUnicodeSpace(getenv("BGT_API_KEY")));
  if (!fromEnv.empty()) {
    key = KeyResult{std::move(fromEnv), KeySource::Env};
    return;
  }
  std::string saved = readSavedKey(keyFile);
  if (!saved.empty()) key = KeyResult{std::move(saved), KeySource::Config};
}

Status menu::askKey() {
  const std::string prompt = fmt("API key (bgt_\u2026, create one at %s/tunnels): ", origin);
  std::string entered;
  for (;;) {
    Result<std::string> answer = ask(prompt, /*hide=*/true);
    if (!answer) return answer.error();
    // Enter alone asks again without a message; the way out of this question is Ctrl-C or end of
    // input.
    if (answer->empty()) continue;
    if (wellFormedKey(*answer)) {
      entered = std::move(answer).value();
      break;
    }
    // The message never repeats what was typed: it may be a real key with a
    // typing error.
    io->println(
        "That does not look like an API key (bgt_ followed by 16-128 letters, digits, _ or -).");
  }
  // Set before the question about saving, so the key is in use for this session even when the user
  // declines or the save fails.
  key = KeyResult{std::move(entered), KeySource::Prompt};

  for (;;) {
    Result<std::string> answer = ask("Save it for next time? [Y/n] ", false);
    if (!answer) return answer.error();
    const std::string a = ascii::lower(*answer);
    // Enter means yes, as the capital Y in the prompt shows. Any answer other than yes or no
    // repeats the question.
    if (a.empty() || a == "y" || a == "yes") break;
    if (a == "n" || a == "no") return {};
  }
  Status saved = saveKey(key->Key, keyFile);
  // A failed save is no reason to leave the menu: success is returned and the source stays Prompt,
  // so keyStatus goes on saying "not saved".
  if (!saved.ok()) {
    io->println("Could not save the key: " + saved.error().message());
    return {};
  }
  // Changed only once the file is written, because keyStatus tells saved from unsaved keys by this
  // field.
  key->Source = KeySource::Config;
  io->println("Key saved to " + keyFile);
  return {};
}

std::string menu::keyStatus() const {
  if (!key) return "API key: not set";
  if (key->Source == KeySource::Env) return "API key: from BGT_API_KEY";
  if (key->Source == KeySource::Config) return "API key: saved (" + keyPreview(key->Key) + ")";
  return "API key: entered (" + keyPreview(key->Key) + ", not saved)";
}

Result<int> menu::expose(const std::string& tunnelID) {
  // Builds the arguments as a command line would carry them. The host check and the final parse
  // share it, so both judge the same list.
  auto argList = [&](const std::string& port, const std::string& host) {
    std::vector<std::string> a{"http", port, "--host", host, "--api", origin};
    if (!tunnelID.empty()) {
      a.push_back("--tunnel");
      a.push_back(tunnelID);
    }
    return a;
  };

  // `n` stays 0 when the text does not match the port pattern, so the range test below refuses
  // malformed text and out-of-range numbers alike. "70000" is refused by the range even if the
  // pattern admits it.
  Result<std::string> port = askDefault("Local port", kDefaultPort, [](const std::string& v) {
    int n = 0;
    if (matches(Pattern::Port, v)) {
      // At most five digits: no overflow.
      auto parsed = std::from_chars(v.data(), v.data() + v.size(), n);
      (void)parsed;
    }
    if (n < 1 || n > 65535) return "Bad port " + v + " (1-65535).";
    return std::string();
  });
  if (!port) return port.error();

  // When attaching to an existing tunnel the host is not asked for and this default is used.
  std::string host = kDefaultHost;
  if (tunnelID.empty()) {
    Result<std::string> chosen =
        askDefault("Local host", kDefaultHost, [&](const std::string& candidate) {
          // Judged by exactly the rules of --host, through the parser itself.
          Result<CliArgs> parsed = parseArgs(argList(*port, candidate), origin);
          return parsed.ok() ? std::string() : parsed.error().message() + ".";
        });
    if (!chosen) return chosen.error();
    host = std::move(chosen).value();
  }

  // Needed even after the host check: when attaching, the tunnel ID and the default host have not
  // been through the parser yet. A refusal returns 2 as a normal result, which ends the menu with
  // that exit code.
  Result<CliArgs> parsed = parseArgs(argList(*port, host), origin);
  if (!parsed) {
    io->println(parsed.error().message());
    return 2;
  }
  return startRun(*parsed, key ? key->Key : std::string(), key ? key->Source : KeySource::None);
}

// --- Tunnels on the service ----------------------------------------------------

TunnelAPI menu::api() const {
  // Built anew for each request, so a key changed through option 5 applies from the next request
  // on.
  TunnelAPIOptions opts;
  opts.Origin = origin;
  opts.Key = key ? key->Key : std::string();
  opts.KeyHint = std::string(kChangeKeyHint);
  opts.Timeout = restDeadline;
  return TunnelAPI(std::move(opts), *httpClient);
}

void menu::printFailure(const Error& err, std::string_view what) {
  if (err.is(ErrorKind::Request)) {
    // The error names the method and the URL; the menu shows only the cause.
    io->println(fmt("Cannot reach %s (%s).", origin, unwrapURLError(err).message()));
  } else {
    io->println(std::string(what) + ": " + err.message());
  }
}

std::optional<std::vector<ListedTunnel>> menu::fetchTunnels() {
  Result<std::vector<ListedTunnel>> list = api().listTunnels();
  if (!list) {
    printFailure(list.error(), "Could not list tunnels");
    return std::nullopt;
  }
  return std::move(list).value();
}

std::string menu::expires(const ListedTunnel& t) const {
  if (!t.ExpiresAt) return "never expires";
  // Clamping has to come before the cast, because converting a double beyond the range of int64_t
  // is undefined.
  const double bounded = std::clamp(*t.ExpiresAt, -kMaxInstantMs, kMaxInstantMs);
  const auto at = static_cast<int64_t>(std::trunc(bounded));
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  // Rounded to the nearest minute, so 90 seconds left reads "in 2m", while anything under 30
  // seconds already reads "expired".
  const int64_t leftMinutes = roundToMinutes(at - nowMs);
  if (leftMinutes <= 0) return "expired";
  return "expires " + localMinute(at) + " (in " + fmtLeft(std::chrono::minutes(leftMinutes)) + ")";
}

std::optional<std::vector<ListedTunnel>> menu::listTunnels() {
  std::optional<std::vector<ListedTunnel>> list = fetchTunnels();
  if (!list) return std::nullopt;
  // An empty list is reported as nothing, like a failed request, so pick returns without asking
  // for a number.
  if (list->empty()) {
    io->println("No tunnels. Option 1 creates one.");
    return std::nullopt;
  }
  for (size_t i = 0; i < list->size(); i++) {
    const ListedTunnel& t = (*list)[i];
    // Numbers start at 1, and pick subtracts 1 again. The ID and URL come from the service and go
    // through printableText before they reach the console.
    io->println(fmt("  %d) %s  %s  %s, %s", i + 1, printableText(t.ID), printableText(t.URL),
                    stateWord(t), expires(t)));
  }
  return list;
}

Result<std::optional<ListedTunnel>> menu::pick(std::string_view prompt) {
  std::optional<std::vector<ListedTunnel>> list = listTunnels();
  if (!list) return std::optional<ListedTunnel>();
  for (;;) {
    Result<std::string> answer = ask(prompt, false);
    if (!answer) return answer.error();
    if (answer->empty()) return std::optional<ListedTunnel>();
    // The number refers to the list just printed, which is not fetched again between attempts, so
    // it keeps its meaning after a wrong answer.
    if (std::optional<size_t> n = pickNumber(*answer, list->size())) {
      return std::optional<ListedTunnel>((*list)[*n - 1]);
    }
    io->println(fmt("Pick 1-%d, or Enter to go back.", list->size()));
  }
}

Status menu::deleteOne() {
  Result<std::optional<ListedTunnel>> picked = pick(kDeletePrompt);
  if (!picked) return picked.error();
  if (!*picked) return {};
  // The request uses the ID exactly as received; the printable form is for messages only. The
  // reference points into `picked`, which must outlive the request.
  const std::string& id = (*picked)->ID;
  const std::string shown = printableText(id);

  Result<std::string> answer = ask(fmt("Delete %s? [y/N] ", shown), false);
  if (!answer) return answer.error();
  const std::string a = ascii::lower(*answer);
  // Deletion needs an explicit yes: Enter or any other text cancels it.
  if (a != "y" && a != "yes") {
    io->println("Not deleted.");
    return {};
  }
  // A refusal by the service is printed and success is still returned, so the user lands back at
  // the options.
  if (Status removed = api().removeTunnel(id); !removed.ok()) {
    printFailure(removed.error(), "Could not delete " + shown);
  } else {
    io->println("Deleted " + shown + ".");
  }
  return {};
}

// --- Start ---------------------------------------------------------------------

int runMenu(const std::string& origin, menuIO& io, GetenvFn getenv, const std::string& keyFile,
            HttpClient& httpClient, NowFn now, StartRunFn startRun) {
  // The menu borrows `io` and `httpClient` as plain pointers, so both must live until run returns.
  menu m;
  m.origin = origin;
  m.io = &io;
  m.getenv = std::move(getenv);
  m.keyFile = keyFile;
  m.httpClient = &httpClient;
  m.now = std::move(now);
  m.startRun = std::move(startRun);
  Result<int> code = m.run();
  if (code) return *code;
  if (std::optional<int> exit = menuExitCode(code.error())) return *exit;
  return 1;  // no other error leaves the dialogue
}

MenuOutcome tryMenu(const std::vector<std::string>& args, const std::string& defaultAPI,
                    Writer& stdoutW, Writer& stderrW, const MenuStart& start) {
  // The --api settings are checked as a tunnel run would check them, which
  // also yields the origin.
  std::vector<std::string> probe{"http", "1"};
  probe.insert(probe.end(), args.begin(), args.end());
  Result<CliArgs> parsed = parseArgs(probe, defaultAPI);
  if (!parsed) return {};

  // Opened after the arguments have passed and before anything is printed or a client is built, so
  // a start without a console leaves no trace.
  std::unique_ptr<terminal> t = openTerminal();
  if (!t) return {};

  const std::string keyFile = configPath();
  for (const std::string& w : configRightsWarnings(keyFile))
    stderrW.write("burrowgate: " + w + "\n");
  // Either an unset function or a null client leads to the curl client. This pointer and the
  // terminal stay in this scope so that they outlast runMenu.
  std::shared_ptr<HttpClient> http = start.httpClient ? start.httpClient() : nullptr;
  if (!http) http = HttpClient::curl();
  ttyMenuIO io(*t);
  const int code = runMenu(
      parsed->API, io, processEnv(), keyFile, *http, [] { return Clock::real().wallNow(); },
      [&](const CliArgs& a, const std::string& key, KeySource source) {
        return start.startTunnel(a, key, source, keyFile, stdoutW, stderrW);
      });
  // Only now: a tunnel run started from the menu has ended too.
  t->close();
  return MenuOutcome{true, code};
}

}  // namespace bgt
