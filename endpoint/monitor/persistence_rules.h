// What makes a line added to a persistence file dangerous: the tests behind the severity of the
// persistence watch's alerts, on one line of text at a time, with no shell parsing beyond
// splitting a line into its commands.
#pragma once

#include <string>
#include <string_view>

namespace endpoint::monitor {

// How the lines of a file are read: shell text; "Key=value" entries whose Exec keys hold a
// command (systemd units, desktop entries); crontab lines (five time fields, or one "@" word,
// before the command; a sixth field, the user, in the system's crontab files); anything else.
enum class LineSyntax { SHELL, KEY_VALUE, USER_CRONTAB, SYSTEM_CRONTAB, PLAIN };

// Why an added line is dangerous ("download and run", "decode and run", "reverse shell",
// "LD_PRELOAD", "wraps sudo", "trap runs a command", "runs from /tmp", "runs from a hidden
// folder"), or empty when it is not. Comment lines and blank lines are never dangerous.
std::string dangerous_line(std::string_view line, LineSyntax syntax);

}  // namespace endpoint::monitor
