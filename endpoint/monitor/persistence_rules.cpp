/*
 * Classifies one line of a startup or scheduler file and returns a short reason when it looks
 * dangerous, or empty text otherwise. `dangerous_line` trims and lower-cases the line, skips
 * comment lines, then runs whole-line tests in a fixed order: reverse shell, preload variables,
 * download-and-run, decode-and-run. The first match decides. Next `command_part` cuts out the
 * command by the file's `LineSyntax`; shell lines are checked for wrapper definitions and traps,
 * and last `command_verdict` looks at where each named command or script lives. The helpers keep
 * no state and return views into the lowered copy.
 */
#include "endpoint/monitor/persistence_rules.h"

#include <algorithm>
#include <array>
#include <vector>

namespace endpoint::monitor {
namespace {

constexpr std::string_view BLANKS = " \t\r\n\f\v";

// ASCII letters only; every other byte, including multi-byte UTF-8, passes unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Empty or all-blank text gives an empty view.
std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Splits on blanks with no quote handling, so a quoted "a b" becomes two words, each keeping its
// quote mark.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    auto start = text.find_first_not_of(BLANKS);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find_first_of(BLANKS);
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  return out;
}

std::string_view basename(std::string_view word) {
  auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool is_interpreter(std::string_view word) {
  // Cuts the word at the first shell punctuation, so "/bin/bash'" or "sh)" still counts. Any name
  // starting with "python" matches, such as "python3".
  word = word.substr(0, word.find_first_of(";&|)'\"`"));
  static constexpr std::array<std::string_view, 11> NAMES = {
      "sh", "bash", "zsh", "dash", "ksh", "fish", "perl", "ruby", "php", "node", "busybox"};
  std::string_view name = basename(word);
  return std::find(NAMES.begin(), NAMES.end(), name) != NAMES.end() || name.starts_with("python");
}

// Words that stand before the command they run.
bool is_prefix_word(std::string_view word) {
  // Control words such as then and do are included, so the command after them, as in "then curl
  // ...", is the one examined.
  static constexpr std::array<std::string_view, 15> WORDS = {
      "nohup", "exec", "setsid", "sudo", "env",  "nice", "command", "builtin",
      "then",  "do",   "else",   "if",   "while", "time", "!"};
  return std::find(WORDS.begin(), WORDS.end(), word) != WORDS.end();
}

// Only lower-case names are accepted because `dangerous_line` lowers the text first; "path=/x" is
// an assignment, "=x" and "a-b=1" are not.
bool is_assignment(std::string_view word) {
  auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Whether any "|" (not "||") of the text is followed by an interpreter, perhaps through sudo.
bool pipes_to_interpreter(std::string_view text) {
  for (std::size_t at = text.find('|'); at != std::string_view::npos;
       at = text.find('|', at + 1)) {
    // The second bar of "||" is stepped over so it is not read as a pipe of its own.
    if (at + 1 < text.size() && text[at + 1] == '|') {
      ++at;
      continue;
    }
    // Only the first word after the pipe that is neither sudo nor an option decides. For example,
    // "curl x | sudo -e bash" yields bash, so the result is true.
    for (auto word : words(text.substr(at + 1))) {
      if (word == "sudo" || word.starts_with("-")) continue;
      if (is_interpreter(word)) return true;
      break;
    }
  }
  return false;
}

bool under_temporary(std::string_view path) {
  return path.starts_with("/tmp/") || path.starts_with("/var/tmp/") ||
         path.starts_with("/dev/shm/");
}

// A path with a hidden component, the usual homes of developer tools aside (they live in
// hidden folders and their installers add lines that run them).
bool in_hidden_folder(std::string_view path) {
  // Only paths rooted at /, ~, $home, ${home} or ./ are checked (lower-case because the text is
  // lowered); a bare relative name never counts.
  if (!(path.starts_with("/") || path.starts_with("~/") || path.starts_with("$home/") ||
        path.starts_with("${home}/") || path.starts_with("./"))) {
    return false;
  }
  static constexpr std::array<std::string_view, 16> TOOL_HOMES = {
      ".local",  ".config", ".cargo", ".rustup", ".nvm", ".pyenv", ".rbenv",  ".sdkman",
      ".bun",    ".deno",   ".asdf",  ".volta",  ".fzf", ".opam",  ".dotnet", ".linuxbrew"};
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    // For example "~/.cache/x" is hidden through ".cache", while "~/.local/bin/x" passes and ".."
    // is never a hidden part.
    if (part.size() > 1 && part[0] == '.' && part != ".." &&
        std::find(TOOL_HOMES.begin(), TOOL_HOMES.end(), part) == TOOL_HOMES.end()) {
      return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

std::string_view strip_quotes(std::string_view word) {
  // A leading backslash is stripped too, so "\sudo" reads as sudo; at the end only quote marks are
  // removed.
  while (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '\\')) {
    word.remove_prefix(1);
  }
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return word;
}

// What the commands of the text start, checked where they are named: the command word of each
// segment (after assignments and words such as nohup), and the script an interpreter or "."
// is given.
std::string command_verdict(std::string_view text) {
  // Separators become newlines so each command of a chain, subshell, group or backtick run is
  // checked on its own. "&&" yields an empty segment, which the `i >= all.size()` test skips.
  std::string segments(text);
  for (char& c : segments) {
    if (c == ';' || c == '&' || c == '|' || c == '`' || c == '(' || c == ')' || c == '{' ||
        c == '}') {
      c = '\n';
    }
  }
  std::string_view rest = segments;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    auto segment = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    auto all = words(segment);
    std::size_t i = 0;
    while (i < all.size() && (is_assignment(all[i]) || is_prefix_word(strip_quotes(all[i])))) {
      ++i;
    }
    if (i >= all.size()) continue;
    std::string_view command = strip_quotes(all[i]);
    const bool sourcing = command == "." || command == "source";
    std::string_view target = command;
    // For an interpreter or sourcing, the first non-option argument is the target; with none the
    // target is empty and neither path test matches.
    if (sourcing || is_interpreter(command)) {
      target = {};
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        auto word = strip_quotes(all[j]);
        if (word.empty() || word.starts_with("-")) continue;
        target = word;
        break;
      }
    }
    if (under_temporary(target)) return "runs from /tmp";
    // Sourced files are judged only for temporary paths: ". ~/.x/y" gives nothing, while "bash
    // ~/.x/y" gives the hidden-folder reason.
    if (!sourcing && in_hidden_folder(target)) return "runs from a hidden folder";
  }
  return {};
}

bool is_wrapper_name(std::string_view name) {
  return name == "sudo" || name == "ssh" || name == "su";
}

// "alias sudo=...", "sudo() { ...", "function ssh { ...".
bool wraps_privileged_command(std::string_view line) {
  auto all = words(line);
  if (all.empty()) return false;
  // In the alias form any later word counts when its name before "=" is sudo, ssh or su, as in
  // "alias sudo='x'".
  if (all[0] == "alias") {
    for (std::size_t i = 1; i < all.size(); ++i) {
      auto name = strip_quotes(all[i].substr(0, all[i].find('=')));
      if (is_wrapper_name(name)) return true;
    }
    return false;
  }
  std::string_view name = all[0];
  if (name == "function" && all.size() > 1) name = all[1];
  auto paren = name.find('(');
  // A definition needs the "function" keyword, a "(" in the name as in "sudo()", or a next word
  // starting with "(". A plain "sudo ls" is no definition.
  const bool defines = name != all[0] || paren != std::string_view::npos ||
                       (all.size() > 1 && all[1].starts_with("("));
  return defines && is_wrapper_name(name.substr(0, paren));
}

// "trap 'command' SIGNAL": a trap whose action is neither empty nor a reset.
bool sets_command_trap(std::string_view line) {
  auto all = words(line);
  if (all.size() < 2 || all[0] != "trap") return false;
  std::string_view action = all[1];
  // Listing, resetting and literally empty actions do not count; because words split on blanks,
  // "trap '' int" yields the action "''".
  if (action == "-" || action == "-p" || action == "-l" || action == "''" || action == "\"\"") {
    return false;
  }
  return true;
}

bool opens_reverse_shell(std::string_view line) {
  // Bash's network redirection anywhere in the line is enough on its own.
  if (contains(line, "/dev/tcp/") || contains(line, "/dev/udp/")) return true;
  auto all = words(line);
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto name = basename(strip_quotes(all[i]));
    // An nc-family command needs an execute option somewhere after it; socat needs "exec:" or
    // "system:" anywhere in the line.
    if (name == "nc" || name == "ncat" || name == "netcat") {
      for (std::size_t j = i + 1; j < all.size(); ++j) {
        if (all[j] == "-e" || all[j] == "-c" || all[j].starts_with("--exec") ||
            all[j].starts_with("--sh-exec")) {
          return true;
        }
      }
    }
    if (name == "socat" && (contains(line, "exec:") || contains(line, "system:"))) return true;
  }
  return false;
}

// The part of a line that is a command, by the file's syntax; empty when the line names none.
std::string_view command_part(std::string_view line, LineSyntax syntax) {
  switch (syntax) {
    case LineSyntax::SHELL:
      return line;
    case LineSyntax::KEY_VALUE: {
      auto eq = line.find('=');
      if (eq == std::string_view::npos) return {};
      auto key = trim(line.substr(0, eq));
      // Keys are lowered, so "ExecStart" and "ExecStartPre" both match; any other key names no
      // command.
      if (!key.starts_with("exec")) return {};
      auto value = trim(line.substr(eq + 1));
      // systemd's prefixes of ExecStart= ("-", "@", ":", "+", "!").
      while (!value.empty() && std::string_view("-@:+!").find(value[0]) != std::string_view::npos) {
        value.remove_prefix(1);
      }
      return value;
    }
    case LineSyntax::USER_CRONTAB:
    case LineSyntax::SYSTEM_CRONTAB: {
      const bool system = syntax == LineSyntax::SYSTEM_CRONTAB;
      auto all = words(line);
      // Variable lines such as "shell=/bin/sh" name no command.
      if (all.empty() || is_assignment(all[0])) return {};
      std::size_t fields = (all[0].starts_with("@") ? 1 : 5) + (system ? 1 : 0);
      if (all.size() <= fields) return {};
      return line.substr(static_cast<std::size_t>(all[fields].data() - line.data()));
    }
    case LineSyntax::PLAIN:
      return {};
  }
  return {};
}

}  // namespace

std::string dangerous_line(std::string_view raw, LineSyntax syntax) {
  const std::string text = lower(trim(raw));
  std::string_view line = text;
  // Lines starting with "#" or ";" are comments in the syntaxes handled.
  if (line.empty() || line.starts_with("#") || line.starts_with(";")) return {};

  if (opens_reverse_shell(line)) return "reverse shell";
  if (contains(line, "ld_preload") || contains(line, "ld_audit")) return "LD_PRELOAD";
  // Plain substring tests, so "curl" or "wget" anywhere in the line, even inside another word,
  // counts as fetching.
  const bool fetches = contains(line, "curl") || contains(line, "wget");
  if (fetches && (pipes_to_interpreter(line) || contains(line, "$(curl") ||
                  contains(line, "$(wget") || contains(line, "`curl") || contains(line, "`wget") ||
                  contains(line, "<(curl") || contains(line, "<(wget"))) {
    return "download and run";
  }
  if (contains(line, "base64") &&
      (contains(line, " -d") || contains(line, "--decode")) &&
      (pipes_to_interpreter(line) || contains(line, "eval"))) {
    return "decode and run";
  }

  std::string_view command = command_part(line, syntax);
  // Wrapper and trap forms apply only to shell syntax; for other syntaxes the extracted command
  // goes straight to `command_verdict`.
  if (syntax == LineSyntax::SHELL) {
    if (wraps_privileged_command(command)) return "wraps sudo";
    if (sets_command_trap(command)) return "trap runs a command";
  }
  if (!command.empty()) return command_verdict(command);
  return {};
}

}  // namespace endpoint::monitor
