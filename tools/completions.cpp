// Prints a shell completion script for burrowgate, made from the command
// line's option table so that the scripts offer exactly the options the
// program takes:
//
//   bgt-completions bash|zsh|fish [FILE]
//
// The script goes to FILE when given, else to standard output. The build runs
// this program to make the scripts it installs; the program itself is not
// installed.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "args/args.h"

namespace bgt {
namespace {

// Turns the option table into the text of a shell script. main checks its arguments, then
// tableFits, and then runs one generator, which walks optionTable() and returns the whole script
// as a string for main to write. tableFits has to come before the generators because they paste
// names and choices in unquoted; help text goes through escaped and the quoting of the shell at
// hand. Only the bash "complete" line uses kProgram: the shell function names and the zsh and fish
// texts spell the name out.
constexpr std::string_view kProgram = "burrowgate";
constexpr std::string_view kCommand = "http";
constexpr std::string_view kCommandHelp = "expose a local port";

// True for words that every shell takes unquoted in a word list or a case
// pattern: option names and choices.
bool plainWord(std::string_view w) {
  // An empty word would vanish from a word list. This also rejects a bare "-" or "--", which
  // tableFits passes in with the dashes cut off.
  if (w.empty()) return false;
  for (char c : w) {
    // Capitals and underscores fail too, so an option such as "-V" in the table stops the program
    // with exit code 1.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string_view>& words, std::string_view sep) {
  std::string out;
  for (std::string_view w : words) {
    // The separator depends on what is already in out, so the words must not be empty; tableFits
    // ensures that for names and choices.
    if (!out.empty()) out += sep;
    out += w;
  }
  return out;
}

// What a value of `o` is called: its placeholder without the angle brackets
// ("<user:pass>" gives "user:pass"), or its choices when the placeholder is
// one of them ("--log json").
std::string valueName(const OptionInfo& o) {
  std::string_view v = o.value;
  // The size test comes first because front() and back() are undefined on an empty view.
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>') {
    return std::string(v.substr(1, v.size() - 2));
  }
  return o.choices.empty() ? std::string(v) : joined(o.choices, "|");
}

// `text` with every character in `special` preceded by a backslash.
std::string escaped(std::string_view text, std::string_view special) {
  std::string out;
  for (char c : text) {
    // To keep a backslash in the text literal, `special` must contain the backslash too: "a:b"
    // with ":\\" becomes "a\:b".
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// --- bash --------------------------------------------------------------------

std::string bashScript() {
  std::vector<std::string_view> all, valued;
  for (const OptionInfo& o : optionTable()) {
    for (std::string_view n : o.names) {
      all.push_back(n);
      // Attached options stay out of this list: the word after one is not its value and must still
      // count as an argument.
      if (o.arity == OptionArity::Value) valued.push_back(n);
    }
  }
  std::ostringstream values;
  for (const OptionInfo& o : optionTable()) {
    // An option skipped here gets no case arm, so the script replies with nothing for its value.
    // Attached options stay in, for the "--opt=value" form.
    if (o.arity == OptionArity::Flag || o.completes == ValueKind::None) continue;
    values << "        " << joined(o.names, "|") << ") ";
    if (o.completes == ValueKind::File) {
      values << "_burrowgate_files \"$prefix\" \"$cur\" ;;\n";
    } else {
      values << "_burrowgate_words \"$prefix\" \"$cur\" " << joined(o.choices, " ") << " ;;\n";
    }
  }

  std::ostringstream s;
  // If --log takes text or json, "--log=js" as one word gives opt=--log, prefix=--log= and cur=js,
  // and the reply is "--log=json". Split at "=", prefix stays empty, since only the last word is
  // replaced. In the counting loop, "--log = json http" sets skip at --log, keeps it over "=",
  // clears it at json and counts http, so npos is 1 and the port gets no suggestions.
  s << "# bash completion for burrowgate                            -*- shell-script -*-\n"
       "# Made at build time from the program's option table (src/args): edit the\n"
       "# table, not this file.\n"
       "\n"
       "# Replies with the words after the first two arguments that start with the\n"
       "# second, each behind the first.\n"
       "_burrowgate_words()\n"
       "{\n"
       "    local prefix=$1 cur=$2\n"
       "    shift 2\n"
       "    COMPREPLY=($(compgen -P \"$prefix\" -W \"$*\" -- \"$cur\"))\n"
       "}\n"
       "\n"
       "# Replies with the file names that start with the second argument, each\n"
       "# behind the first; through bash-completion's _filedir when it is loaded.\n"
       "_burrowgate_files()\n"
       "{\n"
       "    local prefix=$1 cur=$2\n"
       "    if [[ -z $prefix ]] && declare -F _filedir >/dev/null; then\n"
       "        _filedir\n"
       "        return\n"
       "    fi\n"
       "    compopt -o filenames 2>/dev/null\n"
       "    local IFS=$'\\n'\n"
       "    COMPREPLY=($(compgen -f -P \"$prefix\" -- \"$cur\"))\n"
       "}\n"
       "\n"
       "_burrowgate()\n"
       "{\n"
       "    COMPREPLY=()\n"
       "    local cur=${COMP_WORDS[COMP_CWORD]} prev=\n"
       "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
       "\n"
       "    # The option whose value is being completed: \"--opt value\", or\n"
       "    # \"--opt=value\", which arrives as one word or, when \"=\" breaks words\n"
       "    # (bash's default), as the words \"--opt\", \"=\" and \"value\".\n"
       "    local opt= prefix=\n"
       "    if [[ $cur == = && $prev == --* ]]; then\n"
       "        opt=$prev cur=\n"
       "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
       "        opt=${COMP_WORDS[COMP_CWORD - 2]}\n"
       "    elif [[ $cur == --*=* ]]; then\n"
       "        opt=${cur%%=*} prefix=${cur%%=*}= cur=${cur#*=}\n"
       "    else\n"
       "        case $prev in\n"
       "        "
    << joined(valued, "|")
    << ") opt=$prev ;;\n"
       "        esac\n"
       "    fi\n"
       "    if [[ -n $opt ]]; then\n"
       "        case $opt in\n"
    << values.str()
    << "        esac\n"
       "        return 0\n"
       "    fi\n"
       "\n"
       "    # The arguments before the cursor that are neither options nor their\n"
       "    # values: the command, then the port.\n"
       "    local i w skip= npos=0\n"
       "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
       "        w=${COMP_WORDS[i]}\n"
       "        if [[ -n $skip ]]; then\n"
       "            [[ $w == = ]] || skip=\n"
       "            continue\n"
       "        fi\n"
       "        case $w in\n"
       "        "
    << joined(valued, "|")
    << "|=) skip=1 ;;\n"
       "        -*) ;;\n"
       "        *) npos=$((npos + 1)) ;;\n"
       "        esac\n"
       "    done\n"
       "\n"
       "    if [[ $cur == -* ]] || ((npos >= 2)); then\n"
       "        COMPREPLY=($(compgen -W \""
    << joined(all, " ")
    << "\" -- \"$cur\"))\n"
       "    elif ((npos == 0)); then\n"
       "        COMPREPLY=($(compgen -W \""
    << kCommand
    << "\" -- \"$cur\"))\n"
       "    fi\n"
       "    return 0\n"
       "}\n"
       "complete -F _burrowgate "
    << kProgram << "\n";
  return s.str();
}

// --- zsh ---------------------------------------------------------------------

// `text` inside a single-quoted zsh word.
std::string zshQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens it again: "it's" becomes "it'\''s".
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

std::string zshScript() {
  std::ostringstream s;
  s << "#compdef burrowgate\n"
       "# zsh completion for burrowgate. Made at build time from the program's option\n"
       "# table (src/args): edit the table, not this file.\n"
       "\n"
       "_arguments -S \\\n";
  for (const OptionInfo& o : optionTable()) {
    // Help sits between square brackets in the spec, so a bare "]" would end it early.
    const std::string help = escaped(o.help, "[]\\");
    std::string action;
    switch (o.completes) {
      case ValueKind::Choice:
        action = "(" + joined(o.choices, " ") + ")";
        break;
      case ValueKind::File:
        action = "_files";
        break;
      case ValueKind::None:
        // A single space makes _arguments show the message but offer no matches.
        action = " ";
        break;
    }
    // Colons separate the fields of a spec, so "user:pass" has to become "user\:pass".
    const std::string message = escaped(valueName(o), ":\\");
    // Help and version end the command line: nothing else goes with them.
    const std::string exclusive = o.names.size() > 1 ? "(- : *)" : "";
    for (std::string_view n : o.names) {
      std::string entry = exclusive + std::string(n);
      switch (o.arity) {
        case OptionArity::Flag:
          entry += "[" + help + "]";
          break;
        case OptionArity::Value:
          // "=" accepts the value after an equals sign or as the next word.
          entry += "=[" + help + "]:" + message + ":" + action;
          break;
        case OptionArity::Attached:
          // "=-" accepts the value only after an equals sign in the same word, and the double
          // colon makes it optional.
          entry += "=-[" + help + "]::" + message + ":" + action;
          break;
      }
      // Quoting comes last, over the finished entry, so that it also covers apostrophes in the
      // help.
      s << "  '" << zshQuoted(entry) << "' \\\n";
    }
  }
  // Spaces separate the items inside "((...))", so those in the help are escaped to keep it one
  // description. The port line comes last and has no continuation backslash.
  s << "  '1:command:((" << kCommand << "\\:" << zshQuoted(escaped(kCommandHelp, " "))
    << "))' \\\n"
       "  '2:port: '\n";
  return s.str();
}

// --- fish --------------------------------------------------------------------

// `text` as a single-quoted fish word.
std::string fishQuoted(std::string_view text) {
  std::string out(1, '\'');
  out.append(escaped(text, "'\\")).push_back('\'');
  return out;
}

std::string fishScript() {
  std::ostringstream s;
  s << "# fish completion for burrowgate. Made at build time from the program's option\n"
       "# table (src/args): edit the table, not this file.\n"
       "\n"
       "# No file names unless an option takes one.\n"
       "complete -c burrowgate -f\n"
       "complete -c burrowgate -n 'not __fish_seen_subcommand_from "
    << kCommand << "' -a " << kCommand << " -d " << fishQuoted(kCommandHelp) << "\n";
  for (const OptionInfo& o : optionTable()) {
    // One command carries all names of an option, so fish treats them as the same option.
    s << "complete -c burrowgate";
    for (std::string_view n : o.names) {
      // The longer prefix is tested first because "--help" also starts with "-".
      if (n.starts_with("--")) {
        s << " -l " << n.substr(2);
      } else {
        s << " -s " << n.substr(1);
      }
    }
    // fish has no form for a value that may only follow "=": --inspect is
    // offered as a flag.
    if (o.arity == OptionArity::Value) {
      switch (o.completes) {
        case ValueKind::Choice:
          s << " -x -a " << fishQuoted(joined(o.choices, " "));
          break;
        case ValueKind::File:
          // -F brings file names back for this option, against the general -f at the top of the
          // script.
          s << " -r -F";
          break;
        case ValueKind::None:
          s << " -x";
          break;
      }
    }
    s << " -d " << fishQuoted(o.help) << "\n";
  }
  return s.str();
}

// True when every name and choice of the table can go into the scripts
// unquoted, as the generators above write them.
bool tableFits() {
  // Help and placeholders are not checked here, since the generators escape them where they use
  // them.
  for (const OptionInfo& o : optionTable()) {
    for (std::string_view n : o.names) {
      if (!n.starts_with("-") || !plainWord(n.substr(n.starts_with("--") ? 2 : 1))) return false;
    }
    for (std::string_view c : o.choices) {
      if (!plainWord(c)) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace bgt

int main(int argc, char** argv) {
  // With argc 0, starting at argv + 1 would put the start of the range past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty() || args.size() > 2) {
    std::cerr << "usage: bgt-completions bash|zsh|fish [FILE]\n";
    return 2;
  }
  // Like the shell name, this is checked before FILE is opened, so a refused run leaves an
  // existing file as it was. Exit code 2 means wrong usage, 1 a failure.
  if (!bgt::tableFits()) {
    std::cerr << "bgt-completions: an option name or choice needs quoting in a shell script\n";
    return 1;
  }
  std::string script;
  if (args[0] == "bash") {
    script = bgt::bashScript();
  } else if (args[0] == "zsh") {
    script = bgt::zshScript();
  } else if (args[0] == "fish") {
    script = bgt::fishScript();
  } else {
    std::cerr << "bgt-completions: unknown shell " << args[0] << " (bash, zsh or fish)\n";
    return 2;
  }
  if (args.size() == 1) {
    std::cout << script;
    // Buffered output may fail only when flushed, so the result is taken from the stream
    // afterwards.
    return std::cout.flush() ? 0 : 1;
  }
  // Binary mode keeps the line ends as "\n" on every platform.
  std::ofstream out(args[1], std::ios::binary | std::ios::trunc);
  out << script;
  // Closing writes out what is still buffered, so the test comes after it; that one test also
  // catches a failed open.
  out.close();
  if (!out) {
    std::cerr << "bgt-completions: cannot write " << args[1] << "\n";
    return 1;
  }
  return 0;
}
