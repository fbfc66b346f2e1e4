#include "agent/cli.h"

#include <array>

#include "agent/version.h"

namespace agent {
namespace {

constexpr const char* kProgram = "halvexcybersecurity";

struct OptionSpec {
  const char* name;  // without the leading "--"
  bool takes_code;
};

constexpr std::array<OptionSpec, 6> kOptions{{
    {"help", false},
    {"activate", true},
    {"status", false},
    {"version", false},
    {"dry-run", false},
    {"no-tray", false},
}};

ParseOutcome failure(std::string message) {
  ParseOutcome out;
  out.exit_status = 2;
  out.output = usage_text() + kProgram + ": error: " + message + "\n";
  return out;
}

bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

std::string version_line() { return std::string(APP_NAME) + " Agent v" + std::string(VERSION); }

std::string usage_text() {
  return std::string("usage: ") + kProgram +
         " [-h] [--activate CODE] [--status] [--version]\n"
         "                           [--dry-run] [--no-tray]\n";
}

std::string help_text() {
  return usage_text() + "\n" + version_line() +
         " \xE2\x80\x94 AI-powered network + endpoint security\n"
         "\n"
         "options:\n"
         "  -h, --help       show this help message and exit\n"
         "  --activate CODE  Activate with a dashboard code (headless / SSH fallback)\n"
         "  --status         Show agent status and exit\n"
         "  --version        Show version and exit\n"
         "  --dry-run        Run locally without cloud forwarding (all features enabled)\n"
         "  --no-tray        Run headless without system tray icon (for systemd / Docker / SSH)\n";
}

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  ParseOutcome out;
  std::vector<std::string> extras;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_done || !looks_like_option(arg)) {
      extras.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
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
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
    }
    std::vector<const OptionSpec*> matches;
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
      if (option == "--version") out.options.version = true;
      if (option == "--dry-run") out.options.dry_run = true;
      if (option == "--no-tray") out.options.no_tray = true;
      continue;
    }
    if (inline_value) {
      out.options.activate = *inline_value;
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      out.options.activate = args[++i];
    } else {
      return failure("argument --activate: expected one argument");
    }
  }
  if (!extras.empty()) {
    std::string joined;
    for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
    return failure("unrecognized arguments: " + joined);
  }
  return out;
}

}  // namespace agent
