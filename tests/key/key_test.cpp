// API key sources and storage: the configuration file's reading and writing,
// the order of the sources, and the start-up helpers.
#include "key/key.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/build_config.h"
#include "support/temp_dir.h"
#include "terminal/terminal.h"

namespace bgt {
namespace {

namespace fs = std::filesystem;

const std::string kKey16 = "bgt_0123456789abcdef";  // the shortest valid key
// Mixes both letter cases, digits, an underscore and a hyphen, so a reader that folded case or
// dropped one of these would return a different key.
const std::string kKey = "bgt_AbCdEfGh_ij-KL0123456789";

using test::TempDir;

// The unnamed stream is closed at the end of its statement, so the bytes are written before the
// rights change. The chmod sets the exact rights; those given at creation would be cut by the
// umask.
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. stat
// follows symbolic links, so for a link this gives the rights of its target.
mode_t modeOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, so the names are sorted to let callers compare against a
// literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SavedKeyFromText, FileContents) {
  struct Case {
    const char* name;
    std::string text;
    // Empty when the text gives no usable key.
    std::string want;
  };
  // Member names match in any letter case, even with the Kelvin sign, which folds to k. The last
  // match wins whatever its value: a good "apiKey" followed by "apikey":"bgt_short" gives no key,
  // not the first one. Members of nested objects do not count, and the text must be one complete
  // JSON object. The rows with 100000 and more brackets must give an empty result without
  // exhausting the stack. The Kelvin literal is split because the "e" after \xaa would be read as
  // another hex digit.
  const Case cases[] = {
      {"written form", "{\n  \"apiKey\": \"" + kKey + "\"\n}\n", kKey},
      {"other members are ignored", R"({"a":1,"apiKey":")" + kKey + R"(","b":[{}]})", kKey},
      {"shortest key", R"({"apiKey":")" + kKey16 + R"("})", kKey16},
      {"longest key", R"({"apiKey":"bgt_)" + std::string(128, 'x') + R"("})",
       "bgt_" + std::string(128, 'x')},
      {"name in upper case", R"({"APIKEY":")" + kKey + R"("})", kKey},
      {"name in mixed case", R"({"ApiKey":")" + kKey + R"("})", kKey},
      {"name with the Kelvin sign for k",
       "{\"api\xe2\x84\xaa"
       "ey\":\"" +
           kKey + "\"}",
       kKey},
      {"last of several wins", R"({"apiKey":"bad","APIKEY":")" + kKey + R"("})", kKey},
      {"last of several wins even when unusable",
       R"({"apiKey":")" + kKey + R"(","apikey":"bgt_short"})", ""},
      {"last wins over a non-string", R"({"apiKey":")" + kKey + R"(","APIKEY":null})", ""},
      {"escaped name", R"({"api\u004bey":")" + kKey + R"("})", kKey},
      {"trailing blank", R"({"apiKey":")" + kKey + R"( "})", ""},
      {"leading blank", R"({"apiKey":" )" + kKey + R"("})", ""},
      {"number", R"({"apiKey":123})", ""},
      {"null", R"({"apiKey":null})", ""},
      {"object", R"({"apiKey":{"apiKey":")" + kKey + R"("}})", ""},
      {"array holding the key", R"({"apiKey":[")" + kKey + R"("]})", ""},
      {"only nested", R"({"x":{"apiKey":")" + kKey + R"("}})", ""},
      {"15 characters", R"({"apiKey":"bgt_0123456789abcde"})", ""},
      {"129 characters", R"({"apiKey":"bgt_)" + std::string(129, 'x') + R"("})", ""},
      {"upper-case prefix", R"({"apiKey":"BGT_0123456789abcdef"})", ""},
      {"other name", R"({"api_key":")" + kKey + R"("})", ""},
      {"not an object", R"([")" + kKey + R"("])", ""},
      {"a bare string", R"(")" + kKey + R"(")", ""},
      {"not JSON", "apiKey=" + kKey, ""},
      {"cut off", R"({"apiKey":")" + kKey + R"(")", ""},
      {"text after the object", R"({"apiKey":")" + kKey + R"("} x)", ""},
      {"empty", "", ""},
      {"big numbers elsewhere",
       R"({"n":1e300,"m":-12345678901234567890,"apiKey":")" + kKey + R"("})", kKey},
      {"deep nesting",
       R"({"apiKey":")" + kKey + R"(","x":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       ""},
      {"deep nesting, cut off", std::string(500000, '['), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(savedKeyFromText(c.text), c.want);
  }
}

TEST(WellFormedKey, Format) {
  struct Case {
    std::string key;
    bool want;
  };
  // After "bgt_" come 16 to 128 letters, digits, underscores or hyphens, and both limits are tried
  // from either side. The check does no trimming: 16 good letters followed by a line feed fail.
  // The last two rows have 15 good letters and then a bad character, so they would pass a check
  // that looked at the length alone.
  const Case cases[] = {
      {"bgt_" + std::string(16, 'a'), true},
      {"bgt_" + std::string(15, 'a'), false},
      {"bgt_" + std::string(128, '-'), true},
      {"bgt_" + std::string(129, '_'), false},
      {"bgt_AZaz09_-" + std::string(8, 'x'), true},
      {"BGT_" + std::string(16, 'a'), false},
      {"bgt_" + std::string(16, 'a') + "\n", false},
      {" bgt_" + std::string(16, 'a'), false},
      {"bgt_" + std::string(15, 'a') + ".", false},
      {"bgt_" + std::string(15, 'a') + "\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(wellFormedKey(c.key), c.want);
  }
}

TEST(ReadSavedKey, UnreadableFilesGiveNoKey) {
  TempDir dir;
  writeFile(dir / "good.json", R"({"apiKey":")" + kKey + R"("})");
  // The control case: this content yields the key from an ordinary file, so the empty results for
  // the huge file and the others come from what is being read, not from the text format.
  ASSERT_EQ(readSavedKey(dir / "good.json"), kKey);

  EXPECT_EQ(readSavedKey(dir / "missing.json"), "");
  EXPECT_EQ(readSavedKey(dir.path()), "") << "a folder";
  // A FIFO must not block the read.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Nothing opens the other end of this FIFO, so a plain blocking open for reading would hang here
  // for good.
  EXPECT_EQ(readSavedKey(dir / "fifo"), "");
  // A key followed by more than a mebibyte of blanks is no configuration file.
  writeFile(dir / "huge.json", R"({"apiKey":")" + kKey + "\"" + std::string(1 << 20, ' ') + "}");
  // The text is still valid JSON with a good key, since blanks may stand before the closing brace.
  // Its size is the sole reason to refuse it.
  EXPECT_EQ(readSavedKey(dir / "huge.json"), "");
}

TEST(SaveKey, ReplacesFileWithOnlyTheKeyAndOwnerOnlyRights) {
  TempDir dir;
  std::string path = dir / "config.json";
  // Starts with rights that are too wide and with an extra member, so the test sees both the
  // rights narrowed to 0600 and "theme" dropped.
  writeFile(path, R"({"apiKey":"old","theme":"dark"})", 0644);

  Status st = saveKey(kKey, path);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(readFile(path), "{\n  \"apiKey\": \"" + kKey + "\"\n}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readSavedKey(path), kKey);
  // A file written under another name and then renamed must not stay behind in the folder.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"}) << "no temporary file";
}

// The proxy setting lives beside the key: saving the key keeps it, and a
// new one replaces it.
TEST(SaveKey, KeepsOrReplacesTheProxyBesideTheKey) {
  TempDir dir;
  std::string path = dir / "config.json";
  // The proxy is found under an upper-case name and written back as "proxy", while "theme" is lost
  // on saving.
  writeFile(path, R"({"apiKey":"old","PROXY":"http://proxy.corp:3128","theme":"dark"})", 0600);
  EXPECT_EQ(readSavedProxy(path), "http://proxy.corp:3128");

  ASSERT_TRUE(saveKey(kKey, path).ok());
  EXPECT_EQ(readFile(path),
            "{\n  \"apiKey\": \"" + kKey + "\",\n  \"proxy\": \"http://proxy.corp:3128\"\n}\n");
  // Passing a proxy replaces the saved one. The key is passed again, as the file is written with
  // both values.
  ASSERT_TRUE(saveConfig(kKey, "env", path).ok());
  EXPECT_EQ(readSavedProxy(path), "env");
  EXPECT_EQ(readSavedKey(path), kKey);

  struct Case {
    std::string text, want;
  };
  // The proxy follows the same reading rules as the key: any letter case, last match wins ("a"
  // then "b" gives "b"), top level only, strings only. The value itself is not checked here, so
  // "b" comes back as it stands.
  const Case cases[] = {
      {R"({"proxy":"env"})", "env"},
      {R"({"proxy":3128})", ""},
      {R"({"proxy":"a","Proxy":"b"})", "b"},
      {R"({"x":{"proxy":"nested"}})", ""},
      {R"(["proxy"])", ""},
      {"{not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(savedProxyFromText(c.text), c.want) << c.text;
}

TEST(SaveKey, CreatesMissingFoldersOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  std::string path = dir / "home/.config/burrowgate/config.json";
  mode_t old = umask(0);  // rights must not depend on the umask, in either direction
  Status st = saveKey(kKey, path);
  // The umask belongs to the whole process, so it is put back before an assertion can leave the
  // test early.
  umask(old);
  ASSERT_TRUE(st.ok()) << st.error().message();
  // With a umask of 0 nothing is masked off, so the 0700 on each created folder has to come from
  // the rights that saveKey asks for or sets.
  EXPECT_EQ(modeOf(dir / "home"), 0700u);
  EXPECT_EQ(modeOf(dir / "home/.config"), 0700u);
  EXPECT_EQ(modeOf(dir / "home/.config/burrowgate"), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(readSavedKey(path), kKey);
}

TEST(SaveKey, ExistingFolderKeepsItsRights) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "shared").c_str(), 0755), 0);
  // The mode given to mkdir is cut by the umask; chmod makes it 0755 whatever the umask is.
  chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(saveKey(kKey, dir / "shared/config.json").ok());
  EXPECT_EQ(modeOf(dir / "shared"), 0755u);
}

TEST(ConfigRightsWarnings, OnlyRightsWiderThanOwnerOnly) {
  struct Case {
    const char* name;
    mode_t folder;
    std::optional<mode_t> file;  // nothing: no file
    bool folderWarned, fileWarned;
  };
  // In these rows a path is warned about exactly when its rights share a bit with 077: 0620 & 077
  // is 020, so the file is reported, while 0400 & 077 is 0. Folder and file are judged separately,
  // and a missing file gives no warning of its own.
  const Case cases[] = {
      {"owner-only", 0700, 0600, false, false},
      {"read-only for the owner", 0700, 0400, false, false},
      {"no file yet", 0700, std::nullopt, false, false},
      {"file readable by all", 0700, 0644, false, true},
      {"file writable by the group", 0700, 0620, false, true},
      {"folder open", 0755, 0600, true, false},
      {"both open", 0777, 0666, true, true},
      {"open folder, no file", 0750, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir / "burrowgate";
    const std::string file = folder + "/config.json";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    chmod(folder.c_str(), c.folder);
    // Every folder mode in the table leaves the owner all three rights, so the file can still be
    // created after the chmod above.
    if (c.file) writeFile(file, R"({"apiKey":")" + kKey + R"("})", *c.file);
    std::vector<std::string> want;
    char rights[16];
    if (c.folderWarned) {
      // Four octal digits with a leading zero, as in "0755". The cast is there because %o expects
      // an unsigned int and the width of mode_t differs between platforms.
      std::snprintf(rights, sizeof rights, "%04o", static_cast<unsigned>(c.folder));
      want.push_back("warning: the folder " + folder + " is open to other users (rights " + rights +
                     "); fix it with: chmod 700 " + folder);
    }
    // The vectors are compared element by element, so the folder's warning has to come before the
    // file's.
    if (c.fileWarned) {
      std::snprintf(rights, sizeof rights, "%04o", static_cast<unsigned>(*c.file));
      want.push_back("warning: " + file + " can be read or changed by other users (rights " +
                     rights + "); fix it with: chmod 600 " + file);
    }
    EXPECT_EQ(configRightsWarnings(file), want);
    chmod(folder.c_str(), 0700);
  }
  // A folder that does not exist counts as nothing to warn about, not as an error.
  EXPECT_TRUE(configRightsWarnings("/nonexistent-bgt-folder/config.json").empty());
}

TEST(SaveKey, FollowsSymbolicLinkToTheRealFile) {
  TempDir dir;
  writeFile(dir / "real.json", "{}", 0644);
  ASSERT_EQ(symlink((dir / "real.json").c_str(), (dir / "config.json").c_str()), 0);
  ASSERT_TRUE(saveKey(kKey, dir / "config.json").ok());
  // Renaming a new file onto the link itself would replace the link by a regular file and leave
  // real.json with its old content. The save has to resolve the link first; the new rights then
  // land on the target too.
  EXPECT_TRUE(fs::is_symlink(dir / "config.json"));
  EXPECT_EQ(readSavedKey(dir / "real.json"), kKey);
  EXPECT_EQ(modeOf(dir / "real.json"), 0600u);
}

TEST(SaveKey, FailuresChangeNothingAndNameOperationAndPath) {
  // Permission bits do not stop root, so failures come from the shape of the
  // file system: a regular file where a folder must go, a folder where the
  // file must go.
  TempDir dir;
  writeFile(dir / "file", "not a folder");
  {
    SCOPED_TRACE("parent is a regular file");
    std::string path = dir / "file/burrowgate/config.json";
    Status st = saveKey(kKey, path);
    ASSERT_FALSE(st.ok());
    // The message names the regular file that is in the way, not the folder that was to be made
    // below it.
    EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file") + ": Not a directory");
    EXPECT_EQ(readFile(dir / "file"), "not a folder");
  }
  {
    SCOPED_TRACE("deeper below a regular file");
    Status st = saveKey(kKey, dir / "file/a/b/config.json");
    ASSERT_FALSE(st.ok());
    // rfind with position 0 looks for a match at the very start, so this tests the prefix and
    // leaves the rest of the message open.
    EXPECT_EQ(st.error().message().rfind("mkdir " + (dir / "file"), 0), 0u) << st.error().message();
  }
  {
    SCOPED_TRACE("the file's place holds a folder");
    ASSERT_EQ(mkdir((dir / "config.json").c_str(), 0700), 0);
    // Gives the folder some content, so that a save which removed or replaced it would show.
    writeFile(dir / "config.json/inside", "kept");
    Status st = saveKey(kKey, dir / "config.json");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("rename " + (dir / "config.json") + ": ", 0), 0u)
        << st.error().message();
    EXPECT_EQ(readFile(dir / "config.json/inside"), "kept");
  }
  // Both names were made by the test itself. The last block fails as late as the rename, when a
  // temporary file already exists, so this shows that the failure path removes it.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"config.json", "file"}))
      << "no temporary file is left";
}

TEST(ResolveKey, SourcesInOrder) {
  TempDir dir;
  std::string withKey = dir / "with.json";
  writeFile(withKey, R"({"apiKey":")" + kKey16 + R"("})");
  std::string noFile = dir / "none.json";

  struct Case {
    const char* name;
    std::string env;  // BGT_API_KEY
    std::string path;
    std::optional<Result<PromptAnswer>> answer;  // nothing: the prompt must not be called
    // Nothing when no source gave a key. That is still a successful result, unlike an interrupted
    // prompt, which is an error.
    std::optional<KeyResult> want;
    bool wantInterrupted = false;
  };
  // The order is environment, file, prompt, and the first one with something to offer ends the
  // search. "nonsense" in the environment is returned although the file holds a valid key; a value
  // of blanks is trimmed to nothing, and the file is used. Neither the environment value nor the
  // answer is checked for form, so the caller has to do that.
  const Case cases[] = {
      {"env trimmed", "  " + kKey + "\t\n", withKey, std::nullopt, KeyResult{kKey, KeySource::Env}},
      {"malformed env still wins over the file", "nonsense", withKey, std::nullopt,
       KeyResult{"nonsense", KeySource::Env}},
      {"blank env falls through to the file", " \t ", withKey, std::nullopt,
       KeyResult{kKey16, KeySource::Config}},
      {"no file: the prompt", "", noFile, PromptAnswer{kKey, true},
       KeyResult{kKey, KeySource::Prompt}},
      {"prompt answer is not checked here", "", noFile, PromptAnswer{"typo", true},
       KeyResult{"typo", KeySource::Prompt}},
      {"empty answer", "", noFile, PromptAnswer{"", true}, std::nullopt},
      {"no console", "", noFile, PromptAnswer{"", false}, std::nullopt},
      {"Ctrl-C at the prompt is passed on", "", noFile, errInterrupted(), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto getenv = [&](const std::string& name) {
      return name == "BGT_API_KEY" ? c.env : std::string();
    };
    auto prompt = [&](const std::string& text) {
      asked.push_back(text);
      // Rows without an answer expect no call. Should one come, the default answer lets resolveKey
      // finish, and the check on the recorded prompts reports it.
      return c.answer.value_or(PromptAnswer{});
    };
    Result<std::optional<KeyResult>> got = resolveKey(getenv, prompt, c.path);
    if (c.wantInterrupted) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().is(ErrorKind::Interrupted)) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Stops the test on a mismatch, since c.want is dereferenced below whenever a key was
      // returned.
      ASSERT_EQ(got->has_value(), c.want.has_value());
      if (*got) {
        EXPECT_EQ((*got)->Key, c.want->Key);
        EXPECT_EQ((*got)->Source, c.want->Source);
      }
    }
    // A row with an answer also expects that the prompt was shown exactly once and with this text.
    if (c.answer) {
      EXPECT_EQ(asked, std::vector<std::string>{
                           "burrowgate API key (bgt_\xe2\x80\xa6, from your account page): "});
    } else {
      EXPECT_TRUE(asked.empty()) << "the prompt was shown";
    }
  }
}

TEST(DefaultAPIFromEnv, Values) {
  const std::string def = build::kDefaultAPI;
  struct Case {
    std::optional<std::string> value;  // BGT_API, nothing when unset
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, def},
      {"", def},
      {"https://api.example.com", "https://api.example.com"},
      {"  http://127.0.0.1:8080//  ", "http://127.0.0.1:8080"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"https://api.example.com/v1", def},
      {"https://api.example.com?x=1", def},
      {"https://user@api.example.com", def},
      {"ftp://api.example.com", def},
      {"HTTPS://api.example.com", def},
      {"api.example.com", def},
      {"https://", def},
      {"/", def},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    auto getenv = [&](const std::string& name) {
      // An unset variable reaches the function as an empty string, so the first two rows look the
      // same to it; the trace keeps them apart in the output.
      return name == "BGT_API" ? c.value.value_or("") : std::string();
    };
    EXPECT_EQ(defaultAPIFromEnv(getenv), c.want);
  }
}

TEST(ProgName, StartPaths) {
  struct Case {
    std::string path;
    bool windows;
    std::string want;
  };
  // The flag decides whether a backslash separates folders: the same path gives "burrowgate" with
  // it and "C:\Tools\burrowgate" without. An ending of ".exe" is cut in lower case only. When
  // nothing is left, as for "/opt/.exe", or the name looks like a debugger's or a build tool's
  // temporary program, the fixed name is used. "x__debug" stays, as the marker is not at its
  // start.
  const Case cases[] = {
      {"/usr/local/bin/burrowgate", false, "burrowgate"},
      {"./burrowgate", false, "burrowgate"},
      {"burrowgate", false, "burrowgate"},
      {"/opt/tunnel.exe", false, "tunnel"},
      {"/opt/tunnel.EXE", false, "tunnel.EXE"},
      {"/opt/.exe", false, "bgt-tunnel"},
      {"", false, "bgt-tunnel"},
      {"/tmp/__debug_bin123", false, "bgt-tunnel"},
      {"/tmp/build/cmTC_4f2a1", false, "bgt-tunnel"},
      {"/tmp/x__debug", false, "x__debug"},
      {"/usr/bin/", false, "bin"},
      {"C:\\Tools\\burrowgate.exe", true, "burrowgate"},
      {"C:\\Tools/sub\\bg.exe", true, "bg"},
      {"C:\\Tools\\burrowgate.exe", false, "C:\\Tools\\burrowgate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(progNameFrom(c.path, c.windows), c.want);
  }
}

TEST(ProgName, UsesTheRecordedStartPath) {
  setProgramPath("/some/where/mytunnel");
  EXPECT_EQ(progName(), "mytunnel");
  // The recorded path outlives the test, being state of the whole process. A test that depends on
  // the program name therefore has to set its own path first.
  setProgramPath("");
  EXPECT_EQ(progName(), "bgt-tunnel");
}

TEST(NoKeyHelp, Text) {
  setProgramPath("/usr/bin/burrowgate");
  // The start path feeds every mention of the program, with ".exe" added in the PowerShell line,
  // and the address passed in becomes the link for creating a key.
  EXPECT_EQ(noKeyHelp("https://api.example.net"),
            "burrowgate: no API key. Create a tunnel-only key at https://api.example.net/tunnels, "
            "then run:\n"
            "\n"
            "  POSIX:      BGT_API_KEY=bgt_\xe2\x80\xa6 burrowgate http <port>\n"
            "  PowerShell: $env:BGT_API_KEY=\"bgt_\xe2\x80\xa6\"; burrowgate.exe http <port>\n"
            "\n"
            "Or run it in a terminal to be prompted (add --save to remember the key).");
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    // An empty string and no value differ: the first sets the variable to empty, the second
    // removes it.
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Just the pointer is kept and the destructor reads it again, so the name must outlive the
  // object, as a string literal does.
  const char* name_;
  // Nothing when the variable was not set before, so that the destructor removes it and does not
  // leave it empty.
  std::optional<std::string> old_;
};

TEST(ConfigPath, HomeFromEnvironmentThenPasswordDatabase) {
  for (std::string value : {"/home/someone", "/home/someone//"}) {
    SCOPED_TRACE(value);
    ScopedEnv home("HOME", value);
    EXPECT_EQ(configPath(), "/home/someone/.config/burrowgate/config.json");
  }
  {
    ScopedEnv home("HOME", "/");
    // Cutting the trailing slash of "/" leaves nothing, and the path then starts with one slash,
    // not two.
    EXPECT_EQ(configPath(), "/.config/burrowgate/config.json");
  }
  struct passwd* pw = getpwuid(getuid());
  // Works out the expected folder in its own way: the password database entry, or the current
  // folder when there is none or its home is empty. The string copy matters, since getpwuid
  // returns storage that a later call may overwrite.
  std::string fromDb = (pw && pw->pw_dir && pw->pw_dir[0]) ? pw->pw_dir : ".";
  // HOME set to empty has to count as no home, just like HOME unset; otherwise the path would
  // start at the root.
  for (std::optional<std::string> value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    ScopedEnv home("HOME", value);
    EXPECT_EQ(configPath(), fromDb + "/.config/burrowgate/config.json");
  }
}

}  // namespace
}  // namespace bgt
