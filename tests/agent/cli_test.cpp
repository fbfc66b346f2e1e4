#include "agent/cli.h"

#include <gtest/gtest.h>

namespace {

using agent::parse_command_line;

struct CliCase {
  std::vector<std::string> args;
  std::optional<int> exit_status;
  std::optional<std::string> activate;
  bool status = false, version = false, dry_run = false, no_tray = false;
  std::string error = {};  // expected on standard error, after the usage line
};

TEST(CommandLine, OptionsPrefixesAndErrors) {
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
    if (c.exit_status == 2) {
      EXPECT_EQ(out.output, agent::usage_text() + "halvexcybersecurity: error: " + c.error + "\n");
      continue;
    }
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

}  // namespace
