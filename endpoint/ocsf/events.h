// The normalised security event in which every detection leaves the machine, and its JSON form
// (the event format shared with the cloud service; numbers of the enumerations follow OCSF 1.7.0).
//
// A `SecurityEvent` is a plain value: it owns its observables, lists and raw data, and is copied
// or moved into whoever takes it. Threads: no shared state.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

namespace endpoint::ocsf {

enum class SeverityID : int {
  UNKNOWN = 0,
  INFORMATIONAL = 1,
  LOW = 2,
  MEDIUM = 3,
  HIGH = 4,
  CRITICAL = 5
};

enum class CategoryUID : int {
  SYSTEM_ACTIVITY = 1,
  FINDINGS = 2,
  IDENTITY_ACTIVITY = 3,
  NETWORK_ACTIVITY = 4,
  DISCOVERY = 5,
  APPLICATION_ACTIVITY = 6,
};

enum class ActivityID : int {
  UNKNOWN = 0,
  CREATE = 1,
  READ = 2,
  UPDATE = 3,
  DELETE = 4,
  OTHER = 99
};

// A JSON object that does not make an event (see `SecurityEvent::from_dict`), or an integer that
// is not a member of its enumeration.
class EventFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The member of that value; throw EventFormatError for any other integer.
SeverityID to_severity_id(std::int64_t value);
CategoryUID to_category_uid(std::int64_t value);
ActivityID to_activity_id(std::int64_t value);

constexpr int value_of(SeverityID v) { return static_cast<int>(v); }
constexpr int value_of(CategoryUID v) { return static_cast<int>(v); }
constexpr int value_of(ActivityID v) { return static_cast<int>(v); }

// One indicator attached to an event: an address, a domain, a hash, a URL.
struct Observable {
  std::string name;
  std::int64_t type_id = 0;
  std::string value;
  std::int64_t reputation_score = 0;
  std::string reputation_source;

  bool operator==(const Observable&) const = default;
};

// Seconds since the epoch, with fraction, from the wall clock.
double wall_clock_now();

struct SecurityEvent {
  // The three required fields; every other field has its default, and `time` is the wall-clock
  // time of this construction.
  SecurityEvent(CategoryUID category_uid, SeverityID severity_id, std::string type_name);

  CategoryUID category_uid;
  SeverityID severity_id;
  std::string type_name;
  ActivityID activity_id = ActivityID::UNKNOWN;
  std::string message;
  std::vector<Observable> observables;
  std::string device_id;
  std::string device_hostname;
  std::string device_ip;
  std::string device_tier;
  std::string tenant_id;
  double time;
  double start_time = 0.0;
  double end_time = 0.0;
  std::string source;
  nlohmann::ordered_json raw_data = nlohmann::ordered_json::object();  // local use only
  std::int64_t risk_score = 0;
  std::string risk_level;
  std::vector<std::string> mitre_tactics;
  std::vector<std::string> mitre_techniques;
  std::vector<std::string> recommended_actions;

  bool operator==(const SecurityEvent&) const = default;

  // The JSON form: the 21 keys in field order, enumerations as their integers, a fresh object
  // the caller may change freely.
  nlohmann::ordered_json to_dict() const;

  // Appends the text of the JSON form, byte for byte what common::append_json_text writes for
  // `to_dict()`, without building the object; an empty `device_id` is written as
  // `device_id_fallback` instead.
  void append_json_text(std::string& out, const std::string& device_id_fallback = {}) const;

  // Reads the JSON form. Missing keys take their defaults ("category_uid" 1, "severity_id" and
  // "activity_id" 0, "time" the wall-clock time of reading, everything else empty or zero);
  // other keys are ignored. Throws EventFormatError, naming the key, when the value is not an
  // object, when an enumeration key holds anything but a member's integer (null included), when
  // any other key holds a value of the wrong JSON type, or when an observable lacks "name",
  // "type_id" or "value" or carries a key other than the five observable keys.
  static SecurityEvent from_dict(const nlohmann::ordered_json& data);
};

}  // namespace endpoint::ocsf
