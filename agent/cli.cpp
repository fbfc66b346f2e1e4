/*
 * Parses the agent's command-line arguments by hand against a table of long options, which may be
 * given by any unambiguous prefix, and builds the usage and help texts. parse_command_line walks
 * the arguments once, setting Options fields and sending each --alerts filter value through
 * take_filter, which checks it with parse_duration, severity_rank or from_chars. Any error returns
 * at once through failure with exit status 2, and help returns at once with status 0. Checks that
 * need the whole line, namely filters without --alerts and leftover arguments, run after the loop.
 */
#include "agent/cli.h"

#include <array>
#include <charconv>

#include "agent/version.h"

namespace agent {
namespace {

constexpr const char* kProgram = "halvexcybersecurity";

struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takes_code;   // takes a value (CODE, DURATION, LEVEL, N)
};

// Prefixes are matched against these names, so an added option that shares a prefix with another
// makes that prefix ambiguous.
constexpr std::array<OptionSpec, 11> kOptions{{
    {"help", false},
    {"activate", true},
    {"status", false},
    {"alerts", false},
    {"since", true},
    {"severity", true},
    {"limit", true},
    {"json", false},
    {"version", false},
    {"dry-run", false},
    {"no-tray", false},
}};

// Checks the value of one of --alerts' filters into `query`; an error message when it is none.
std::optional<std::string> take_filter(const std::string& option, const std::string& value,
                                       AlertsQuery& query) {
  if (option == "--since") {
    auto duration = parse_duration(value);
    if (!duration) {
      return "argument --since: invalid duration '" + value +
             "' (a number and s, m, h or d: 30m, 2h, 7d)";
    }
    query.since = duration;
  } else if (option == "--severity") {
    auto rank = severity_rank(value);
    if (!rank) {
      return "argument --severity: invalid level '" + value +
             "' (info, low, medium, high or critical)";
    }
    query.min_severity = rank;
  } else if (option == "--limit") {
    std::size_t n = 0;
    // from_chars into an unsigned size_t refuses a minus sign, and the end check refuses trailing
    // text, so "5x" and "-1" fail just as 0 does.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
      return "argument --limit: invalid number '" + value + "' (a whole number from 1)";
    }
    query.limit = n;
  }
  return std::nullopt;
}

ParseOutcome failure(std::string message) {
  ParseOutcome out;
  out.exit_status = 2;
  out.output = usage_text() + kProgram + ": error: " + message + "\n";
  return out;
}

// A lone "-" is not an option and ends up among the unrecognized arguments. "-5" is taken as one,
// so "--limit -5" reports a missing argument rather than a bad number.
bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

std::string version_line() { return std::string(APP_NAME) + " Agent v" + std::string(VERSION); }

std::string usage_text() {
  return std::string("usage: ") + kProgram +
         " [-h] [--activate CODE] [--status] [--alerts]\n"
         "                           [--since DURATION] [--severity LEVEL] [--limit N]\n"
         "                           [--json] [--version] [--dry-run] [--no-tray]\n";
}

std::string help_text() {
  return usage_text() + "\n" + version_line() +
         " \xE2\x80\x94 AI-powered network + endpoint security\n"
         "\n"
         "options:\n"
         "  -h, --help          show this help message and exit\n"
         "  --activate CODE     Activate with a dashboard code (headless / SSH fallback)\n"
         "  --status            Show agent status and exit\n"
         "  --alerts            Show the latest alerts (20, newest first) and exit\n"
         "  --since DURATION    with --alerts: only those of the last DURATION (30m, 2h, 7d)\n"
         "  --severity LEVEL    with --alerts: only LEVEL and above (info, low, medium, high,\n"
         "                      critical)\n"
         "  --limit N           with --alerts: at most N alerts\n"
         "  --json              with --alerts: one JSON object per line (for scripts and jq)\n"
         "  --version           Show version and exit\n"
         "  --dry-run           Run locally without cloud forwarding (all features enabled)\n"
         "  --no-tray           Run headless without system tray icon (for systemd / Docker / "
         "SSH)\n";
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  ParseOutcome out;
  std::vector<std::string> extras;
  std::vector<std::string> filters;  // the filters of --alerts given
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // After "--", every argument is collected as an extra, so the line then fails as unrecognized
    // arguments after the loop.
    if (options_done || !looks_like_option(arg)) {
      extras.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // -h is the only short option. Help returns at once, so the arguments after it are never
    // checked.
    if (arg == "-h") {
      out.exit_status = 0;
      out.output = help_text();
      return out;
    }
    if (arg.rfind("--", 0) != 0) {
      extras.push_back(arg);
      continue;
    }

    std::string name = arg.substr(2);
    std::optional<std::string> inline_value;
    // "--since=2h" splits into the name "since" and the inline value "2h". The value may be empty,
    // as in "--activate=".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::vector<const OptionSpec*> matches;
    // An exact name wins and ends the search, dropping any prefix matches gathered before it.
    // Otherwise every option that the name begins is kept: "st" gives --status alone, while "s"
    // gives --status, --since and --severity and is ambiguous. An empty name, as in "--=x",
    // matches nothing.
    for (const auto& candidate : kOptions) {
      if (name == candidate.name) {
        matches = {&candidate};
        break;
      }
      if (!name.empty() && std::string_view(candidate.name).substr(0, name.size()) == name) {
        matches.push_back(&candidate);
      }
    }
    if (matches.empty()) {
      extras.push_back(arg);
      continue;
    }
    if (matches.size() > 1) {
      std::string names;
      for (const auto* m : matches)
        names += std::string(names.empty() ? "" : ", ") + "--" + m->name;
      return failure("ambiguous option: --" + name + " could match " + names);
    }
    const OptionSpec& chosen = *matches.front();
    std::string option = std::string("--") + chosen.name;
    if (!chosen.takes_code) {
      // Flags refuse an inline value, as in "--json=1".
      if (inline_value) {
        return failure("argument " + option + ": ignored explicit argument '" + *inline_value +
                       "'");
      }
      if (option == "--help") {
        out.exit_status = 0;
        out.output = help_text();
        return out;
      }
      if (option == "--status") out.options.status = true;
      if (option == "--alerts") out.options.alerts = true;
      if (option == "--json") {
        out.options.alerts_query.json = true;
        // --json counts as a filter, so it too needs --alerts.
        filters.push_back(option);
      }
      if (option == "--version") out.options.version = true;
      if (option == "--dry-run") out.options.dry_run = true;
      if (option == "--no-tray") out.options.no_tray = true;
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      value = args[++i];
    } else {
      return failure("argument " + option + ": expected one argument");
    }
    if (option == "--activate") {
      out.options.activate = value;
      continue;
    }
    if (auto error = take_filter(option, value, out.options.alerts_query)) return failure(*error);
    filters.push_back(option);
  }
  // Checked after the loop, so --alerts may come after its filters. The first filter given is the
  // one named in the error.
  if (!filters.empty() && !out.options.alerts) {
    return failure("argument " + filters.front() + ": only with --alerts");
  }
  if (!extras.empty()) {
    std::string joined;
    for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
    return failure("unrecognized arguments: " + joined);
  }
  return out;
}

}  // namespace agent
