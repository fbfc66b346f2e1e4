/*
 * Converts `SecurityEvent` to and from its JSON form and range-checks the integers of its
 * enumerations. The key order is written once, in the `members` templates, and fed to two sinks.
 * `ObjectSink` appends members to an ordered_json object for `to_dict`, and `TextSink` writes the
 * same keys and values straight into a string for `append_json_text`, so the two outputs stay in
 * step. `from_dict` goes the other way: it reads each known key through a typed reader that throws
 * EventFormatError with the offending key in front.
 */
#include "endpoint/ocsf/events.h"

#include <array>
#include <chrono>
#include <limits>
#include <string_view>

#include "common/json_text.h"

namespace endpoint::ocsf {
namespace {

using Json = nlohmann::ordered_json;

// The message is the quoted key, a colon, then the problem, e.g. "time": expected a number, got
// string.
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw EventFormatError("\"" + std::string(key) + "\": " + std::string(problem));
}

const char* type_of(const Json& value) { return value.type_name(); }

// The members of the JSON forms in their order, each handed to `sink(key, field)`: the one list
// of the keys, for the object (`to_dict`) and for the text written without it.
template <typename Sink>
void members(const Observable& o, Sink& sink) {
  // Adding or reordering a key here changes both forms at once; ObjectSink reserves five members
  // per observable to match.
  sink("name", o.name);
  sink("type_id", o.type_id);
  sink("value", o.value);
  sink("reputation_score", o.reputation_score);
  sink("reputation_source", o.reputation_source);
}

template <typename Sink>
void members(const SecurityEvent& e, const std::string& device_id, Sink& sink) {
  // Enumerations are widened to std::int64_t so that they take each sink's integer overload.
  sink("category_uid", std::int64_t{value_of(e.category_uid)});
  sink("severity_id", std::int64_t{value_of(e.severity_id)});
  sink("type_name", e.type_name);
  sink("activity_id", std::int64_t{value_of(e.activity_id)});
  sink("message", e.message);
  sink("observables", e.observables);
  // The id passed in, not e.device_id, which lets append_json_text write its fallback.
  sink("device_id", device_id);
  sink("device_hostname", e.device_hostname);
  sink("device_ip", e.device_ip);
  sink("device_tier", e.device_tier);
  sink("tenant_id", e.tenant_id);
  sink("time", e.time);
  sink("start_time", e.start_time);
  sink("end_time", e.end_time);
  sink("source", e.source);
  sink("raw_data", e.raw_data);
  sink("risk_score", e.risk_score);
  sink("risk_level", e.risk_level);
  sink("mitre_tactics", e.mitre_tactics);
  sink("mitre_techniques", e.mitre_techniques);
  sink("recommended_actions", e.recommended_actions);
}

// Builds the object: each member appended once, without the key search of operator[].
struct ObjectSink {
  Json& object;

  void add(std::string_view key, Json value) {
    // ordered_json keeps object members in a vector of pairs, so emplace_back appends at the end
    // and preserves the order of the `members` calls.
    object.get_ref<Json::object_t&>().emplace_back(std::string(key), std::move(value));
  }
  void operator()(std::string_view key, std::int64_t value) { add(key, value); }
  void operator()(std::string_view key, double value) { add(key, value); }
  void operator()(std::string_view key, const std::string& value) { add(key, value); }
  // Used for raw_data, which is copied in whole.
  void operator()(std::string_view key, const Json& value) { add(key, value); }
  void operator()(std::string_view key, const std::vector<std::string>& items) {
    Json list = Json::array();
    auto& array = list.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (const auto& item : items) array.emplace_back(item);
    add(key, std::move(list));
  }
  void operator()(std::string_view key, const std::vector<Observable>& items) {
    Json list = Json::array();
    auto& array = list.get_ref<Json::array_t&>();
    array.reserve(items.size());
    for (const auto& o : items) {
      Json item = Json::object();
      // Five: the observable keys that the Observable `members` writes.
      item.get_ref<Json::object_t&>().reserve(5);
      ObjectSink member_sink{item};
      members(o, member_sink);
      array.push_back(std::move(item));
    }
    add(key, std::move(list));
  }
};

// Writes the one-line text of the object straight away; `close` ends it.
class TextSink {
 public:
  // The opening brace goes out at construction; the caller must call `close` after the last
  // member.
  explicit TextSink(std::string& out) : out_(out) { out_ += '{'; }
  void close() { out_ += '}'; }

  void operator()(std::string_view key, std::int64_t value) {
    this->key(key);
    common::append_json_integer(out_, value);
  }
  void operator()(std::string_view key, double value) {
    this->key(key);
    common::append_json_double(out_, value);
  }
  void operator()(std::string_view key, const std::string& value) {
    this->key(key);
    common::append_json_string(out_, value);
  }
  void operator()(std::string_view key, const Json& value) {
    this->key(key);
    common::append_json_text(out_, value);
  }
  void operator()(std::string_view key, const std::vector<std::string>& items) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Items are separated by a comma and a space, the same separator key() writes, e.g. ["a",
      // "b"].
      if (i > 0) out_ += ", ";
      common::append_json_string(out_, items[i]);
    }
    out_ += ']';
  }
  void operator()(std::string_view key, const std::vector<Observable>& items) {
    this->key(key);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ", ";
      // A fresh sink per observable has its own first_ flag, so each nested object starts without
      // a comma, e.g. {"name": "x", "type_id": 1, ...}.
      TextSink member_sink{out_};
      members(items[i], member_sink);
      member_sink.close();
    }
    out_ += ']';
  }

 private:
  // The keys are plain ASCII names, with nothing to escape.
  void key(std::string_view name) {
    // Only the first key of an object has no leading separator; every later key gets ", " before
    // its quote.
    if (first_) {
      out_ += '"';
    } else {
      out_.append(", \"", 3);
    }
    first_ = false;
    out_.append(name.data(), name.size());
    out_.append("\": ", 3);
  }

  std::string& out_;
  bool first_ = true;
};

// nlohmann's parser stores non-negative integers as unsigned, so those pass only up to INT64_MAX:
// 5 is accepted, 9223372036854775808 is refused. Floating-point values such as 3.0 never count as
// integers here.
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
  // Integers are accepted too and converted, so "time": 17 reads as 17.0.
  if (!value.is_number()) fail(key, std::string("expected a number, got ") + type_of(value));
  return value.get<double>();
}

std::vector<std::string> read_strings(const Json& value, std::string_view key) {
  if (!value.is_array()) fail(key, std::string("expected an array, got ") + type_of(value));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // A single non-string element fails the whole list; nothing partial is returned.
    if (!item.is_string()) {
      fail(key, std::string("expected an array of strings, found ") + type_of(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <typename Enum>
Enum read_enum(const Json& value, std::string_view key, Enum (*convert)(std::int64_t)) {
  // Null, strings and floats fail before conversion, with their JSON type in the message.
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
  // Unknown keys are checked before required ones, so an object with both problems reports the
  // unknown key.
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
  // Nested errors name the key with an "observables." prefix, and a present but null value still
  // fails its typed read.
  o.name = read_string(item["name"], "observables.name");
  o.type_id = read_integer(item["type_id"], "observables.type_id");
  o.value = read_string(item["value"], "observables.value");
  // Absent optional members keep Observable's defaults, 0 and empty.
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
  // Accepts 0 to 5, the values of SeverityID.
  if (value < 0 || value > 5) {
    throw EventFormatError(std::to_string(value) + " is not a SeverityID");
  }
  return static_cast<SeverityID>(value);
}

CategoryUID to_category_uid(std::int64_t value) {
  // Accepts 1 to 6; 0 is not a category.
  if (value < 1 || value > 6) {
    throw EventFormatError(std::to_string(value) + " is not a CategoryUID");
  }
  return static_cast<CategoryUID>(value);
}

ActivityID to_activity_id(std::int64_t value) {
  // Accepts 0 to 4 plus 99 (OTHER); 5 to 98 are refused.
  if ((value < 0 || value > 4) && value != 99) {
    throw EventFormatError(std::to_string(value) + " is not an ActivityID");
  }
  return static_cast<ActivityID>(value);
}

double wall_clock_now() {
  // system_clock counts from the Unix epoch, and the double keeps the fraction of a second.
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
  // One slot for each of the 21 keys that `members` writes for an event.
  out.get_ref<Json::object_t&>().reserve(21);
  ObjectSink sink{out};
  members(*this, device_id, sink);
  return out;
}

void SecurityEvent::append_json_text(std::string& out,
                                     const std::string& device_id_fallback) const {
  TextSink sink{out};
  // Only the text form takes the fallback; to_dict writes the stored device_id even when it is
  // empty.
  members(*this, device_id.empty() ? device_id_fallback : device_id, sink);
  sink.close();
}

SecurityEvent SecurityEvent::from_dict(const nlohmann::ordered_json& data) {
  if (!data.is_object()) {
    throw EventFormatError(std::string("an event is a JSON object, got ") + data.type_name());
  }
  // Read into a value first so that nothing half-built escapes a failure.
  SecurityEvent event(CategoryUID::SYSTEM_ACTIVITY, SeverityID::UNKNOWN, {});
  // Keys are applied in the input's order, and unknown keys fall through every branch and are
  // ignored. The seeded values, including the construction time, stand for any key that is absent.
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
      // Each valid observable is appended to the list, which starts empty; the first bad one
      // throws, and the event is discarded.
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
      // Null is refused as well; the object is copied whole, without checking its members.
      if (!value.is_object()) fail(key, std::string("expected an object, got ") + type_of(value));
      event.raw_data = value;
    } else if (key == "risk_score") {
      // The same int64 rule as the other integers applies, so 2.5 is refused.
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
