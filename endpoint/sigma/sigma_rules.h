// Sigma detection rules: loading, compiling and evaluating them against the agent's events.
//
// A rule is a YAML document with a `logsource` (category `process_creation`, `file_event` or
// `network_connection`; product `linux` or none) and a `detection` of named selections and a
// condition. Each rule is compiled once when it is loaded: literals are lower-cased (matching is
// case-insensitive, except for `re`, `cased` and the base64 forms, which compare bytes as they
// are), wildcards are split into literal runs, regular expressions are compiled, networks are
// parsed. Evaluating a rule then reads each event field at most once per value, with no
// allocation.
//
// Supported: field maps and lists of maps; value lists; the modifiers contains, startswith,
// endswith, all, re (with i, m, s), cidr, windash, base64, base64offset, cased and exists; `*`
// and `?` with backslash escapes; null values; conditions with and, or, not, parentheses,
// `1 of` / `any of` / `all of` a name pattern or `them`, and lists of conditions. Anything else
// (keyword lists, aggregations, other modifiers, unknown fields, other log sources) makes the
// whole rule unsupported: it is not loaded, and the reason names the construct.
//
// Threads: a RuleSet is built on one thread and then only read; `evaluate` may run on several
// threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace endpoint::sigma {

enum class LogSource : std::uint8_t { PROCESS_CREATION, FILE_EVENT, NETWORK_CONNECTION };

// The fields of the agent's events. Names as in Sigma's taxonomy; the last three are the agent's
// own: "ImageDeleted" ("true" when the executable was removed after the start), "LdPreload" and
// "LdLibraryPath" (from the environment of the agent's own user's processes).
enum class Field : std::uint8_t {
  IMAGE,
  COMMAND_LINE,
  PARENT_IMAGE,
  PARENT_COMMAND_LINE,
  USER,
  CURRENT_DIRECTORY,
  PROCESS_ID,
  PARENT_PROCESS_ID,
  TARGET_FILENAME,
  DESTINATION_IP,
  DESTINATION_PORT,
  INITIATED,
  IMAGE_DELETED,
  LD_PRELOAD,
  LD_LIBRARY_PATH,
};
inline constexpr std::size_t FIELD_COUNT = 15;

std::string_view field_name(Field field);
std::optional<Field> field_from_name(std::string_view name);

// One event: a log source and the fields it has. Set each field once; it is lower-cased here.
class Event {
 public:
  explicit Event(LogSource source) : source_(source) {}
  void set(Field field, std::string value);
  LogSource source() const { return source_; }
  // nullopt for a field the event does not have.
  const std::string* value(Field field) const;
  const std::string* lowered(Field field) const;

 private:
  LogSource source_;
  std::array<bool, FIELD_COUNT> present_{};
  std::array<std::string, FIELD_COUNT> values_;
  std::array<std::string, FIELD_COUNT> lowered_;
};

enum class Level : std::uint8_t { INFORMATIONAL, LOW, MEDIUM, HIGH, CRITICAL };

struct Detection;  // the compiled selections and condition

struct Rule {
  std::string title;
  std::string id;
  std::string file;  // where it was loaded from, as given to `add`
  std::string description;
  Level level = Level::MEDIUM;
  LogSource source = LogSource::PROCESS_CREATION;
  std::vector<std::string> tactics;     // "TA0002", from tags like attack.execution
  std::vector<std::string> techniques;  // "T1059.004", from tags like attack.t1059.004
  std::shared_ptr<const Detection> detection;

  bool matches(const Event& event) const;
};

// Why a rule was not loaded: the construct it uses that is not supported, or a fault in it.
struct Skipped {
  std::string file;
  std::string reason;
};

class RuleSet {
 public:
  // Compiles every rule of one YAML text (one rule per document). Rules that cannot be loaded
  // are left out and described in the result; the others are added. Never throws for any input.
  std::vector<Skipped> add(std::string_view yaml, const std::string& file);

  // The rules that match `event`, in load order, appended to `out`.
  void evaluate(const Event& event, std::vector<const Rule*>& out) const;

  std::size_t size() const { return rules_.size(); }
  // Whether any rule reads events of `source` (an event nobody reads need not be built).
  bool reads(LogSource source) const;
  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;
};

// The ATT&CK tactic id of a Sigma tactic tag name ("persistence", "defense-evasion"), if any.
std::optional<std::string_view> tactic_id(std::string_view name);

}  // namespace endpoint::sigma
