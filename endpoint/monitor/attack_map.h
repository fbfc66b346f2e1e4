// The one table from alert kind to MITRE ATT&CK tactic and technique.
//
// An alert kind is named by the monitor that raises it (its source) and the start of its title,
// optionally narrowed by a detail (the path of a file alert, the name of a process, the check of
// a posture alert). The persistence watch looks its kinds up by name instead, because one title
// form ("Persistence added: ...") covers many techniques; its alerts arrive with their ids set.
//
// Every alert that reaches `AlertManager::emit` without ids gets them here, so the monitors need
// not know the table; an alert whose monitor set ids itself (Sigma rules carry their own tags)
// keeps them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/monitor/alert_manager.h"

namespace endpoint::monitor {

struct AttackMapping {
  std::string_view kind;            // a short stable name ("persistence.shell_config")
  std::string_view source;          // the alert source it matches; empty: looked up by kind only
  std::string_view title_prefix;    // the title's start; empty: any title of the source
  std::string_view detail_key;      // with `detail_contains`: a detail whose text must contain it
  std::string_view detail_contains;
  std::string_view tactics;         // ids separated by blanks ("TA0003 TA0004")
  std::string_view techniques;      // ids separated by blanks ("T1543.002")
  std::string_view technique_name;  // ATT&CK's name of the (first) technique
};

// Every row, most specific first within a source.
std::span<const AttackMapping> attack_table();

// The row for an alert (first match in table order), or nullopt.
const AttackMapping* attack_mapping_for(const Alert& alert);
// The row with this kind; nullopt for a kind not in the table.
const AttackMapping* attack_mapping_named(std::string_view kind);

// Sets the alert's tactics and techniques from its row when both lists are empty; true when the
// alert has ids afterwards.
bool fill_attack_ids(Alert& alert);
// Sets them from `mapping`, replacing what the alert had.
void apply_attack_ids(Alert& alert, const AttackMapping& mapping);

}  // namespace endpoint::monitor
