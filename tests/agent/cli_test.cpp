/*
 * Checks parse_command_line on tables of argument lists, where each list either yields parsed
 * options with no exit status, or stops with status 2 and the exact usage text plus one error
 * line, or with status 0 and the help text. Long options may be shortened to any unambiguous
 * prefix and take values as the next word or after "=". The help and usage texts are also checked
 * for the description, version and each option, including --alerts and its filters.
 */
#include "agent/cli.h"

#include <gtest/gtest.h>

namespace {

using agent::parse_command_line;

// An empty exit_status means parsing went through and the flags are compared; positional
// initialisers fill args, exit_status, activate, then the four flags in order, then error.
struct CliCase {
  std::vector<std::string> args;
  std::optional<int> exit_status;
  std::optional<std::string> activate;
  bool status = false, version = false, dry_run = false, no_tray = false;
  std::string error = {};  // expected on standard error, after the usage line
};

TEST(CommandLine, OptionsPrefixesAndErrors) {
  // Worked cases: "--activate --status" fails because a word starting with "--" is not taken as
  // the value; "--" ends options so the later "--dry-run" is an unrecognized positional; and
  // "--help" wins with status 0 even when "--bogus" follows it.
  const std::vector<CliCase> cases = {
      {{}, {}, {}},
      {{"--dry-run", "--no-tray"}, {}, {}, false, false, true, true},
      {{"--status"}, {}, {}, true},
      {{"--version", "--status"}, {}, {}, true, true},
      {{"--activate", "ABC-123"}, {}, "ABC-123"},
      {{"--activate=XYZ"}, {}, "XYZ"},
      {{"--activate="}, {}, ""},
      {{"--act", "C1"}, {}, "C1"},
      {{"--act=C2"}, {}, "C2"},
      {{"--v"}, {}, {}, false, true},
      {{"--dry", "--no"}, {}, {}, false, false, true, true},
      {{"--activate"},
       2,
       {},
       false,
       false,
       false,
       false,
       "argument --activate: expected one argument"},
      {{"--activate", "--status"},
       2,
       {},
       false,
       false,
       false,
       false,
       "argument --activate: expected one argument"},
      {{"--bogus"}, 2, {}, false, false, false, false, "unrecognized arguments: --bogus"},
      {{"positional"}, 2, {}, false, false, false, false, "unrecognized arguments: positional"},
      {{"-x", "--dry-run"}, 2, {}, false, false, false, false, "unrecognized arguments: -x"},
      {{"--status=yes"},
       2,
       {},
       false,
       false,
       false,
       false,
       "argument --status: ignored explicit argument 'yes'"},
      {{"--", "--dry-run"}, 2, {}, false, false, false, false, "unrecognized arguments: --dry-run"},
      {{"-h"}, 0, {}},
      {{"--he"}, 0, {}},
      {{"--dry-run", "--help", "--bogus"}, 0, {}},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto out = parse_command_line(c.args);
    EXPECT_EQ(out.exit_status, c.exit_status);
    // For errors the whole output is checked: usage text, then the program name, "error:" and the
    // message.
    if (c.exit_status == 2) {
      EXPECT_EQ(out.output, agent::usage_text() + "halvexcybersecurity: error: " + c.error + "\n");
      continue;
    }
    // Help output must be exactly the help text, whatever other arguments came with it.
    if (c.exit_status == 0) {
      EXPECT_EQ(out.output, agent::help_text());
      continue;
    }
    EXPECT_EQ(out.options.activate, c.activate);
    EXPECT_EQ(out.options.status, c.status);
    EXPECT_EQ(out.options.version, c.version);
    EXPECT_EQ(out.options.dry_run, c.dry_run);
    EXPECT_EQ(out.options.no_tray, c.no_tray);
  }
}

TEST(CommandLine, HelpCarriesDescriptionAndEveryOption) {
  std::string help = agent::help_text();
  EXPECT_NE(help.find("HalvexCybersecurity Agent v1.0.2 \xE2\x80\x94 AI-powered network + endpoint "
                      "security"),
            std::string::npos);
  for (const char* text :
       {"Activate with a dashboard code (headless / SSH fallback)", "Show version and exit",
        "Run locally without cloud forwarding (all features enabled)",
        "Run headless without system tray icon (for systemd / Docker / SSH)", "--status"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(agent::version_line(), "HalvexCybersecurity Agent v1.0.2");
}

// --alerts and its filters: values as words or after "=", prefixes, and the errors a user meets.
TEST(CommandLine, AlertsAndItsFilters) {
  // Fields left out keep the defaults: no since, no severity, the default limit and no JSON.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when it parses
    std::optional<std::int64_t> since_seconds = {};
    std::optional<int> min_severity = {};
    std::size_t limit = agent::ALERTS_DEFAULT_LIMIT;
    bool json = false;
  };
  // Durations convert to seconds, 30m to 1800 and 7d to 604800; levels ignore case, info 1, high
  // 4, critical 5. Zero durations and limits are rejected, "-3" is not taken as a value so it
  // reads as a missing one, and the filters without --alerts are errors.
  const std::vector<Case> cases = {
      {{"--alerts"}, ""},
      {{"--alerts", "--since", "30m", "--severity", "HIGH", "--limit", "5", "--json"},
       "",
       1800,
       4,
       5,
       true},
      {{"--al", "--si=7d", "--sev=info", "--li=100", "--j"}, "", 7 * 86400, 1, 100, true},
      {{"--alerts", "--since", "45s"}, "", 45},
      {{"--alerts", "--since", "2h", "--severity", "critical"}, "", 7200, 5},
      {{"--since", "2h"}, "argument --since: only with --alerts"},
      {{"--json", "--status"}, "argument --json: only with --alerts"},
      {{"--alerts", "--since", "2w"},
       "argument --since: invalid duration '2w' (a number and s, m, h or d: 30m, 2h, 7d)"},
      {{"--alerts", "--since=0m"},
       "argument --since: invalid duration '0m' (a number and s, m, h or d: 30m, 2h, 7d)"},
      {{"--alerts", "--since", "h"},
       "argument --since: invalid duration 'h' (a number and s, m, h or d: 30m, 2h, 7d)"},
      {{"--alerts", "--since", "99999999999d"},
       "argument --since: invalid duration '99999999999d' (a number and s, m, h or d: 30m, 2h, "
       "7d)"},
      {{"--alerts", "--severity", "severe"},
       "argument --severity: invalid level 'severe' (info, low, medium, high or critical)"},
      {{"--alerts", "--limit", "0"},
       "argument --limit: invalid number '0' (a whole number from 1)"},
      {{"--alerts", "--limit", "-3"}, "argument --limit: expected one argument"},
      {{"--alerts", "--limit", "ten"},
       "argument --limit: invalid number 'ten' (a whole number from 1)"},
      {{"--alerts", "--since"}, "argument --since: expected one argument"},
      {{"--alerts=yes"}, "argument --alerts: ignored explicit argument 'yes'"},
      {{"--s"}, "ambiguous option: --s could match --status, --since, --severity"},
      {{"--a", "X"}, "ambiguous option: --a could match --activate, --alerts"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto out = parse_command_line(c.args);
    // A non-empty error means status 2 and the full usage-plus-error output; otherwise no exit
    // status is set and the alerts query is compared field by field.
    if (!c.error.empty()) {
      EXPECT_EQ(out.exit_status, 2);
      EXPECT_EQ(out.output, agent::usage_text() + "halvexcybersecurity: error: " + c.error + "\n");
      continue;
    }
    ASSERT_EQ(out.exit_status, std::nullopt) << out.output;
    EXPECT_TRUE(out.options.alerts);
    const auto& q = out.options.alerts_query;
    // since is compared by its count, in the seconds the cases give.
    EXPECT_EQ(q.since ? std::optional<std::int64_t>(q.since->count()) : std::nullopt,
              c.since_seconds);
    EXPECT_EQ(q.min_severity, c.min_severity);
    EXPECT_EQ(q.limit, c.limit);
    EXPECT_EQ(q.json, c.json);
  }
  // Each alerts option must show in both the help and the usage line.
  const std::string help = agent::help_text();
  for (const char* text : {"--alerts", "--since DURATION", "--severity LEVEL", "--limit N",
                           "--json"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
    EXPECT_NE(agent::usage_text().find(text), std::string::npos) << text;
  }
}

}  // namespace
