#include "endpoint/ocsf/events.h"

#include <array>
#include <chrono>
#include <limits>
#include <string_view>

namespace endpoint::ocsf {
namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw EventFormatError("\"" + std::string(key) + "\": " + std::string(problem));
}

const char* type_of(const Json& value) { return value.type_name(); }

// Appends a member without the key search that operator[] does; `to_dict` writes each key once.
void add(Json& object, const char* key, Json value) {
  object.get_ref<Json::object_t&>().emplace_back(key, std::move(value));
}

Json strings_to_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  auto& array = out.get_ref<Json::array_t&>();
  array.reserve(items.size());
  for (const auto& item : items) array.emplace_back(item);
  return out;
}

bool is_integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return true;
  return value.is_number_unsigned() &&
         value.get<std::uint64_t>() <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::int64_t read_integer(const Json& value, std::string_view key) {
  if (!is_integer(value)) fail(key, std::string("expected an integer, got ") + type_of(value));
  return value.get<std::int64_t>();
}

std::string read_string(const Json& value, std::string_view key) {
  if (!value.is_string()) fail(key, std::string("expected a string, got ") + type_of(value));
  return value.get<std::string>();
}

double read_number(const Json& value, std::string_view key) {
  if (!value.is_number()) fail(key, std::string("expected a number, got ") + type_of(value));
  return value.get<double>();
}

std::vector<std::string> read_strings(const Json& value, std::string_view key) {
  if (!value.is_array()) fail(key, std::string("expected an array, got ") + type_of(value));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      fail(key, std::string("expected an array of strings, found ") + type_of(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <typename Enum>
Enum read_enum(const Json& value, std::string_view key, Enum (*convert)(std::int64_t)) {
  if (!is_integer(value)) fail(key, std::string("not a member: ") + type_of(value));
  try {
    return convert(value.get<std::int64_t>());
  } catch (const EventFormatError& e) {
    fail(key, e.what());
  }
}

constexpr std::array<std::string_view, 5> kObservableKeys = {
    "name", "type_id", "value", "reputation_score", "reputation_source"};

Observable read_observable(const Json& item) {
  constexpr std::string_view key = "observables";
  if (!item.is_object()) fail(key, std::string("expected objects, found ") + type_of(item));
  for (const auto& [name, member] : item.items()) {
    bool known = false;
    for (auto k : kObservableKeys) known = known || k == name;
    if (!known) fail(key, "unexpected observable key \"" + name + "\"");
  }
  for (auto required : {"name", "type_id", "value"}) {
    if (!item.contains(required)) {
      fail(key, "observable without \"" + std::string(required) + "\"");
    }
  }
  Observable o;
  o.name = read_string(item["name"], "observables.name");
  o.type_id = read_integer(item["type_id"], "observables.type_id");
  o.value = read_string(item["value"], "observables.value");
  if (item.contains("reputation_score")) {
    o.reputation_score = read_integer(item["reputation_score"], "observables.reputation_score");
  }
  if (item.contains("reputation_source")) {
    o.reputation_source = read_string(item["reputation_source"], "observables.reputation_source");
  }
  return o;
}

}  // namespace

SeverityID to_severity_id(std::int64_t value) {
  if (value < 0 || value > 5) {
    throw EventFormatError(std::to_string(value) + " is not a SeverityID");
  }
  return static_cast<SeverityID>(value);
}

CategoryUID to_category_uid(std::int64_t value) {
  if (value < 1 || value > 6) {
    throw EventFormatError(std::to_string(value) + " is not a CategoryUID");
  }
  return static_cast<CategoryUID>(value);
}

ActivityID to_activity_id(std::int64_t value) {
  if ((value < 0 || value > 4) && value != 99) {
    throw EventFormatError(std::to_string(value) + " is not an ActivityID");
  }
  return static_cast<ActivityID>(value);
}

double wall_clock_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

SecurityEvent::SecurityEvent(CategoryUID category_uid, SeverityID severity_id,
                             std::string type_name)
    : category_uid(category_uid),
      severity_id(severity_id),
      type_name(std::move(type_name)),
      time(wall_clock_now()) {}

nlohmann::ordered_json SecurityEvent::to_dict() const {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(21);
  add(out, "category_uid", value_of(category_uid));
  add(out, "severity_id", value_of(severity_id));
  add(out, "type_name", type_name);
  add(out, "activity_id", value_of(activity_id));
  add(out, "message", message);
  Json list = Json::array();
  for (const auto& o : observables) {
    Json item = Json::object();
    item.get_ref<Json::object_t&>().reserve(5);
    add(item, "name", o.name);
    add(item, "type_id", o.type_id);
    add(item, "value", o.value);
    add(item, "reputation_score", o.reputation_score);
    add(item, "reputation_source", o.reputation_source);
    list.push_back(std::move(item));
  }
  add(out, "observables", std::move(list));
  add(out, "device_id", device_id);
  add(out, "device_hostname", device_hostname);
  add(out, "device_ip", device_ip);
  add(out, "device_tier", device_tier);
  add(out, "tenant_id", tenant_id);
  add(out, "time", time);
  add(out, "start_time", start_time);
  add(out, "end_time", end_time);
  add(out, "source", source);
  add(out, "raw_data", raw_data);
  add(out, "risk_score", risk_score);
  add(out, "risk_level", risk_level);
  add(out, "mitre_tactics", strings_to_json(mitre_tactics));
  add(out, "mitre_techniques", strings_to_json(mitre_techniques));
  add(out, "recommended_actions", strings_to_json(recommended_actions));
  return out;
}

SecurityEvent SecurityEvent::from_dict(const nlohmann::ordered_json& data) {
  if (!data.is_object()) {
    throw EventFormatError(std::string("an event is a JSON object, got ") + data.type_name());
  }
  // Read into a value first so that nothing half-built escapes a failure.
  SecurityEvent event(CategoryUID::SYSTEM_ACTIVITY, SeverityID::UNKNOWN, {});
  for (const auto& [key, value] : data.items()) {
    if (key == "category_uid") {
      event.category_uid = read_enum(value, key, to_category_uid);
    } else if (key == "severity_id") {
      event.severity_id = read_enum(value, key, to_severity_id);
    } else if (key == "type_name") {
      event.type_name = read_string(value, key);
    } else if (key == "activity_id") {
      event.activity_id = read_enum(value, key, to_activity_id);
    } else if (key == "message") {
      event.message = read_string(value, key);
    } else if (key == "observables") {
      if (!value.is_array()) fail(key, std::string("expected an array, got ") + type_of(value));
      for (const auto& item : value) event.observables.push_back(read_observable(item));
    } else if (key == "device_id") {
      event.device_id = read_string(value, key);
    } else if (key == "device_hostname") {
      event.device_hostname = read_string(value, key);
    } else if (key == "device_ip") {
      event.device_ip = read_string(value, key);
    } else if (key == "device_tier") {
      event.device_tier = read_string(value, key);
    } else if (key == "tenant_id") {
      event.tenant_id = read_string(value, key);
    } else if (key == "time") {
      event.time = read_number(value, key);
    } else if (key == "start_time") {
      event.start_time = read_number(value, key);
    } else if (key == "end_time") {
      event.end_time = read_number(value, key);
    } else if (key == "source") {
      event.source = read_string(value, key);
    } else if (key == "raw_data") {
      if (!value.is_object()) fail(key, std::string("expected an object, got ") + type_of(value));
      event.raw_data = value;
    } else if (key == "risk_score") {
      event.risk_score = read_integer(value, key);
    } else if (key == "risk_level") {
      event.risk_level = read_string(value, key);
    } else if (key == "mitre_tactics") {
      event.mitre_tactics = read_strings(value, key);
    } else if (key == "mitre_techniques") {
      event.mitre_techniques = read_strings(value, key);
    } else if (key == "recommended_actions") {
      event.recommended_actions = read_strings(value, key);
    }
  }
  return event;
}

}  // namespace endpoint::ocsf
