// The shell completion scripts that the build makes from the option table:
// every option of the usage text is in each, each is valid for its shell,
// and bash and fish offer what a person typing expects (zsh's completion
// cannot run without an interactive shell, so its script is only checked).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "args/args.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace bgt {
namespace {

const std::string kDir = BGT_COMPLETIONS_DIR;
const std::string kBash = kDir + "/burrowgate.bash";
const std::string kZsh = kDir + "/_burrowgate";
const std::string kFish = kDir + "/burrowgate.fish";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The full path of `name` on PATH, or nothing when it is not installed.
std::optional<std::string> findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The option names of the usage text's option lines ("--inspect" from
// "--inspect[=<addr>]", both of "-h, --help"), in order.
std::vector<std::string> usageOptions() {
  std::vector<std::string> names;
  std::istringstream text(usageText());
  const std::regex name(R"((?:^|[ ,])(--?[a-z][a-z-]*))");
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    const std::string left = line.substr(0, 30);
    for (std::sregex_iterator it(left.begin(), left.end(), name), end; it != end; ++it) {
      names.push_back((*it)[1]);
    }
  }
  return names;
}

// The words of each run of the shell between the lines "--end--", sorted.
std::vector<std::vector<std::string>> runs(const std::string& out) {
  std::vector<std::vector<std::string>> all(1);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line == "--end--") {
      std::sort(all.back().begin(), all.back().end());
      all.emplace_back();
    } else if (!line.empty()) {
      // fish adds a tab and the description.
      all.back().push_back(line.substr(0, line.find('\t')));
    }
  }
  all.pop_back();
  return all;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A shell's environment that keeps it away from the user's own settings.
test::ProcessOptions shellOptions(const test::TempDir& home) {
  test::ProcessOptions o;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    o.env[v] = home.path();
  }
  o.env["BASH_ENV"] = std::nullopt;
  o.env["ENV"] = std::nullopt;
  return o;
}

TEST(Completions, EveryUsageOptionInEveryScript) {
  const std::vector<std::string> names = usageOptions();
  ASSERT_GE(names.size(), 20u) << usageText();
  const std::string bash = readFile(kBash);
  const std::string zsh = readFile(kZsh);
  const std::string fish = readFile(kFish);
  ASSERT_FALSE(bash.empty() || zsh.empty() || fish.empty()) << kDir;

  // bash: the word list offered for options.
  std::smatch list;
  ASSERT_TRUE(std::regex_search(bash, list, std::regex(R"re(compgen -W "(-[^"]*)")re")));
  std::set<std::string> bashWords;
  std::istringstream words(list[1].str());
  for (std::string w; words >> w;) bashWords.insert(w);

  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(bashWords.count(n), 1u);
    // zsh: an _arguments entry of its own, possibly behind an exclusion list.
    EXPECT_TRUE(std::regex_search(zsh, std::regex("\n  '(\\([^)]*\\))?" + n + "(=-?)?\\[")));
    // fish: -l name or -s letter.
    const bool isLong = n.rfind("--", 0) == 0;
    const std::string flag = isLong ? " -l " + n.substr(2) : " -s " + n.substr(1);
    EXPECT_TRUE(std::regex_search(fish, std::regex("\ncomplete -c burrowgate[^\n]*" + flag + " ")));
  }
  // Nothing that takes the API key is ever offered.
  for (const std::string* script : {&bash, &zsh, &fish}) {
    for (const char* key : {"--key", "--api-key", "--token"}) {
      EXPECT_EQ(script->find(key), std::string::npos) << key;
    }
  }
  EXPECT_EQ(bashWords.size(), names.size());
}

TEST(Completions, ScriptsAreValidForTheirShells) {
  test::TempDir home;
  struct Case {
    const char* shell;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"bash", {"--norc", "--noprofile", "-n", kBash}},
      {"zsh", {"-f", "-n", kZsh}},
      {"fish", {"--no-execute", kFish}},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    std::optional<std::string> shell = findProgram(c.shell);
    if (!shell) continue;
    test::ProcessResult r = test::runProcess(*shell, c.args, shellOptions(home));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    ran++;
  }
  if (ran < 3) GTEST_SKIP() << "only " << ran << " of bash, zsh and fish are installed";
}

// One completion request: the words of the command line up to the cursor,
// the last being the word under it, and what the shell should offer.
struct Request {
  std::vector<std::string> words;
  std::vector<std::string> want;
};

std::vector<std::string> allOptions() { return sorted(usageOptions()); }

// Checks what a shell printed for `requests`, one run of lines each (ended by
// "--end--"), against what each request should be offered.
template <size_t N>
void expectOffers(const test::ProcessResult& got, const Request (&requests)[N]) {
  std::vector<std::vector<std::string>> offered = runs(got.out);
  ASSERT_EQ(offered.size(), N) << got.out << got.err;
  for (size_t i = 0; i < N; i++) {
    std::string line = "burrowgate";
    for (const std::string& w : requests[i].words) line += " [" + w + "]";
    EXPECT_EQ(offered[i], sorted(requests[i].want)) << line;
  }
}

// What bash offers, with the script alone and, when bash-completion is
// installed, with it loaded before (its _filedir then completes file names).
TEST(Completions, BashOffers) {
  test::TempDir dir;
  dir.write("ca.pem", "");
  dir.write("notes.txt", "");
  const std::vector<std::string> upstream = {"--upstream", "--upstream-ca", "--upstream-insecure",
                                             "--upstream-sni"};
  const Request requests[] = {
      {{""}, {"http"}},
      {{"h"}, {"http"}},
      {{"-h"}, {"-h"}},
      {{"http", ""}, {}},  // the port
      {{"http", "3000", ""}, allOptions()},
      {{"http", "3000", "--up"}, upstream},
      {{"http", "3000", "--log", ""}, {"json", "text"}},
      {{"http", "3000", "--log", "t"}, {"text"}},
      // "--log=" as bash splits it at "=", and as one word when it does not.
      {{"http", "3000", "--log", "="}, {"json", "text"}},
      {{"http", "3000", "--log", "=", "j"}, {"json"}},
      {{"http", "3000", "--log=j"}, {"--log=json"}},
      {{"http", "3000", "--host-header", ""}, {"preserve", "rewrite"}},
      {{"http", "3000", "--upstream", "=", "http"}, {"http", "https"}},
      {{"http", "3000", "--color", ""}, {"always", "auto", "never"}},
      {{"http", "3000", "--color=n"}, {"--color=never"}},
      {{"http", "3000", "--proxy", ""}, {"env"}},
      {{"http", "3000", "--upstream-ca", "c"}, {"ca.pem"}},
      {{"http", "3000", "--upstream-ca", "=", "c"}, {"ca.pem"}},
      {{"http", "3000", "--upstream-ca=c"}, {"--upstream-ca=ca.pem"}},
      // Free values get nothing, not the options or file names.
      {{"http", "3000", "--name", ""}, {}},
      {{"http", "3000", "--basic-auth", ""}, {}},
      {{"http", "3000", "--host", "="}, {}},
      // Option values are not the command or the port.
      {{"--log", "json", ""}, {"http"}},
      {{"--log", "=", "json", ""}, {"http"}},
      {{"--inspect=4041", "http", ""}, {}},
      {{"--quiet", "http", "3000", "--t"}, {"--tunnel"}},
      {{"http", "3000", "--k"}, {}},
  };
  std::string script = "cd '" + dir.path() + "' || exit 1\nsource '" + kBash + "' || exit 1\n";
  for (const Request& r : requests) {
    script += "COMP_WORDS=(burrowgate";
    for (const std::string& w : r.words) script += " '" + w + "'";
    script += ")\nCOMP_CWORD=" + std::to_string(r.words.size()) +
              "\n_burrowgate\n"
              "printf '%s\\n' \"${COMPREPLY[@]}\"\n"
              "echo --end--\n";
  }
  std::optional<std::string> bash = findProgram("bash");
  ASSERT_TRUE(bash.has_value());
  const std::string bashCompletion = "/usr/share/bash-completion/bash_completion";
  for (bool withHelpers : {false, true}) {
    SCOPED_TRACE(withHelpers ? "with bash-completion" : "alone");
    if (withHelpers && access(bashCompletion.c_str(), R_OK) != 0) continue;
    std::string all = (withHelpers ? "source " + bashCompletion + " || exit 1\n" : "") + script;
    test::ProcessResult got =
        test::runProcess(*bash, {"--norc", "--noprofile", "-c", all}, shellOptions(dir));
    ASSERT_EQ(got.exitCode, 0) << got.err;
    expectOffers(got, requests);
  }
}

TEST(Completions, FishOffers) {
  std::optional<std::string> fish = findProgram("fish");
  if (!fish) GTEST_SKIP() << "fish is not installed";
  test::TempDir dir;
  dir.write("ca.pem", "");
  const Request requests[] = {
      {{""}, {"http"}},
      {{"http", "3000", "--log", ""}, {"json", "text"}},
      {{"http", "3000", "--log=t"}, {"--log=text"}},
      {{"http", "3000", "--color", ""}, {"always", "auto", "never"}},
      {{"http", "3000", "--up"},
       {"--upstream", "--upstream-ca", "--upstream-insecure", "--upstream-sni"}},
      {{"http", "3000", "--upstream-ca", "c"}, {"ca.pem"}},
      {{"http", "3000", "--name", ""}, {}},
      {{"http", "3000", ""}, {}},
      {{"http", "3000", "-"}, allOptions()},
  };
  std::string script = "cd '" + dir.path() + "'; or exit 1\nsource '" + kFish + "'; or exit 1\n";
  for (const Request& r : requests) {
    std::string line = "burrowgate";
    for (const std::string& w : r.words) line += " " + w;
    script += "complete -C '" + line + "'\necho --end--\n";
  }
  test::ProcessResult got =
      test::runProcess(*fish, {"--no-config", "-c", script}, shellOptions(dir));
  ASSERT_EQ(got.exitCode, 0) << got.err;
  expectOffers(got, requests);
}

}  // namespace
}  // namespace bgt
