/*
 * Loads an OCSF schema directory and checks event JSON against it. The constructor reads the
 * version, dictionary, types, objects, categories and event classes once. It resolves each type to
 * its base JSON kind, collects observable type ids and indexes classes by their full uid. validate
 * finds the class from class_uid, checks the classification numbers and gathers metadata.profiles.
 * check_object and check_value then recurse through the event, with object shapes built by resolve
 * and merge_attributes and cached in object_shapes_. Every problem becomes a message prefixed with
 * its attribute path.
 */
#include "tests/support/ocsf_schema.h"

#include <arpa/inet.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A file that cannot be opened throws std::runtime_error; a parse error propagates as nlohmann's
// exception.
Json read_json(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// Gives an empty string when the key is missing or not a string, so callers treat empty as absent.
std::string text_of(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// OCSF enum keys are numeric strings, for example "0", "1" and "99", which give {0, 1, 99}. Keys
// std::stoll rejects are skipped, and values already in the set stay.
void add_enum(std::set<long long>& values, const Json& definition) {
  auto it = definition.find("enum");
  if (it == definition.end() || !it->is_object()) return;
  for (const auto& [key, unused] : it->items()) {
    try {
      values.insert(std::stoll(key));
    } catch (...) {
    }
  }
}

// Accepts either family; the 16-byte buffer fits an IPv6 address.
bool is_ip(const std::string& text) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Limits how deeply check_object descends into nested objects.
constexpr int MAX_DEPTH = 24;

}  // namespace

// Returns the first candidate directory that holds dictionary.json, or an empty path when neither
// does.
fs::path OcsfSchema::shared_root() {
  // The project's shared reference data sits beside its checkout.
  for (const fs::path& base : {fs::path(HALVEX_SOURCE_DIR) / ".." / "shared", fs::path("/work/shared")}) {
    std::error_code ec;
    fs::path root = base / "ocsf-schema-1.8.0";
    if (fs::is_regular_file(root / "dictionary.json", ec)) return fs::weakly_canonical(root, ec);
  }
  return {};
}

OcsfSchema::OcsfSchema(const fs::path& root) : root_(root) {
  version_ = text_of(read_json(root / "version.json"), "version");
  Json dictionary = read_json(root / "dictionary.json");
  dictionary_attributes_ = dictionary.at("attributes");

  // Types, each down to the JSON kind it is written as.
  const Json& types = dictionary.at("types").at("attributes");
  for (const auto& [name, definition] : types.items()) {
    TypeInfo info;
    std::string base = name;
    // Follows each type's "type" parent for at most eight steps, stopping at a type with no parent
    // or one naming itself. A type whose parent is string_t and has no parent of its own therefore
    // ends with base string_t.
    for (int i = 0; i < 8; ++i) {
      std::string parent = text_of(types.value(base, Json::object()), "type");
      if (parent.empty() || parent == base) break;
      base = parent;
    }
    info.base = base;
    if (auto it = definition.find("max_len"); it != definition.end() && it->is_number())
      info.max_len = *it;
    if (auto it = definition.find("range");
        it != definition.end() && it->is_array() && it->size() == 2) {
      info.has_range = true;
      info.low = (*it)[0];
      info.high = (*it)[1];
    }
    // Observable numbers are gathered from types, dictionary attributes, objects and object
    // attributes. check_object accepts all of them for observable.type_id.
    if (auto it = definition.find("observable"); it != definition.end() && it->is_number())
      observable_types_.insert(it->get<long long>());
    types_[name] = info;
  }
  for (const auto& [name, definition] : dictionary_attributes_.items()) {
    if (auto it = definition.find("observable"); it != definition.end() && it->is_number())
      observable_types_.insert(it->get<long long>());
  }

  // Objects are keyed by their "name" field, not by their file name.
  for (const auto& entry : fs::directory_iterator(root / "objects")) {
    if (entry.path().extension() != ".json") continue;
    Json object = read_json(entry.path());
    if (auto it = object.find("observable"); it != object.end() && it->is_number())
      observable_types_.insert(it->get<long long>());
    const Json attributes = object.value("attributes", Json::object());
    for (const auto& [key, definition] : attributes.items()) {
      if (definition.is_object()) {
        if (auto it = definition.find("observable"); it != definition.end() && it->is_number())
          observable_types_.insert(it->get<long long>());
      }
    }
    const std::string name = text_of(object, "name");
    objects_[name] = std::move(object);
  }

  const Json categories = read_json(root / "categories.json");
  for (const auto& [name, definition] : categories.at("attributes").items())
    categories_[name] = definition.at("uid").get<long long>();

  // The recursive walk also picks up class files in subdirectories of events.
  for (const auto& entry : fs::recursive_directory_iterator(root / "events")) {
    if (entry.path().extension() != ".json") continue;
    Json event_class = read_json(entry.path());
    const std::string name = text_of(event_class, "name");
    classes_[name] = std::move(event_class);
  }
  // The class uids: the category's uid × 1000 + the class's own, the category inherited.
  for (const auto& [name, event_class] : classes_) {
    auto uid = event_class.find("uid");
    if (uid == event_class.end() || !uid->is_number()) continue;
    std::string category;
    std::string at = name;
    for (int i = 0; i < 8 && category.empty() && classes_.count(at); ++i) {
      category = text_of(classes_.at(at), "category");
      at = text_of(classes_.at(at), "extends");
    }
    auto found = categories_.find(category);
    if (found == categories_.end()) continue;
    class_by_uid_[found->second * 1000 + uid->get<long long>()] = name;
  }
}

// On its first sighting an attribute takes its type, array flag, sibling and enum from the
// dictionary, and the profile passed in. Later definitions override type and requirement and add
// enum values. An explicit "profile" key replaces the profile, with a non-string value clearing
// it.
void OcsfSchema::merge_attributes(Shape& shape, const Json& attributes,
                                  const std::string& profile) const {
  // Included profiles first, so that the attributes written here override theirs.
  if (auto include = attributes.find("$include"); include != attributes.end()) {
    for (const auto& file : *include) {
      Json included = read_json(root_ / file.get<std::string>());
      std::string name = text_of(included, "meta") == "profile" ? text_of(included, "name") : "";
      merge_attributes(shape, included.value("attributes", Json::object()), name);
    }
  }
  for (const auto& [name, definition] : attributes.items()) {
    if (name == "$include" || !definition.is_object()) continue;
    // try_emplace keeps an attribute already merged from a parent or include, so it is refined,
    // not replaced.
    auto [it, fresh] = shape.attributes.try_emplace(name);
    Attribute& attribute = it->second;
    if (fresh) {
      const Json& base = dictionary_attributes_.value(name, Json::object());
      attribute.type = text_of(base, "type");
      attribute.is_array = base.value("is_array", false);
      attribute.sibling = text_of(base, "sibling");
      add_enum(attribute.enum_values, base);
      attribute.profile = profile;
    }
    if (auto type = text_of(definition, "type"); !type.empty()) attribute.type = type;
    if (auto req = text_of(definition, "requirement"); !req.empty())
      attribute.requirement = req;
    if (auto p = definition.find("profile"); p != definition.end()) {
      attribute.profile = p->is_string() ? p->get<std::string>() : std::string();
    } else if (!fresh && !profile.empty() && attribute.profile.empty()) {
      // Restated by a profile: still the class's own.
    }
    add_enum(attribute.enum_values, definition);
  }
}

// Builds the parent's shape first and merges the definition's own attributes over it. An unknown
// name, or a chain deeper than eight, yields an empty shape. The definition's own constraint lists
// replace the parent's.
OcsfSchema::Shape OcsfSchema::resolve(const std::string& name, bool is_class, int depth) const {
  const auto& table = is_class ? classes_ : objects_;
  auto found = table.find(name);
  if (found == table.end() || depth > 8) return {};
  const Json& definition = found->second;
  Shape shape;
  if (auto parent = text_of(definition, "extends"); !parent.empty() && parent != name)
    shape = resolve(parent, is_class, depth + 1);
  merge_attributes(shape, definition.value("attributes", Json::object()), "");
  if (auto constraints = definition.find("constraints"); constraints != definition.end()) {
    if (auto list = constraints->find("at_least_one"); list != constraints->end())
      shape.at_least_one = list->get<std::vector<std::string>>();
    if (auto list = constraints->find("just_one"); list != constraints->end())
      shape.just_one = list->get<std::vector<std::string>>();
  }
  return shape;
}

// Resolves each object once and keeps the shape in object_shapes_ for later calls.
const OcsfSchema::Shape& OcsfSchema::object_shape(const std::string& name) const {
  auto it = object_shapes_.find(name);
  if (it == object_shapes_.end()) it = object_shapes_.emplace(name, resolve(name, false)).first;
  return it->second;
}

void OcsfSchema::check_value(const Json& value, const Attribute& attribute,
                             const std::string& path, const std::set<std::string>& profiles,
                             std::vector<std::string>& errors, int depth) const {
  // For an array attribute, each element is checked against a copy of the attribute with is_array
  // cleared, and errors name the index, as in "actor.groups[2]".
  if (attribute.is_array) {
    if (!value.is_array()) {
      errors.push_back(path + ": an array expected");
      return;
    }
    Attribute element = attribute;
    element.is_array = false;
    for (std::size_t i = 0; i < value.size(); ++i)
      check_value(value[i], element, path + "[" + std::to_string(i) + "]", profiles, errors,
                  depth);
    return;
  }
  if (value.is_array()) {
    errors.push_back(path + ": not an array attribute");
    return;
  }
  const std::string& type = attribute.type;
  // "object" only requires a JSON object, and "json_t" accepts any value, so neither is looked
  // into further.
  if (type == "object" || type == "json_t") {
    if (type == "object" && !value.is_object()) errors.push_back(path + ": an object expected");
    return;
  }
  // A type named after a schema object is checked as that object's shape, one level deeper.
  if (objects_.count(type)) {
    if (!value.is_object()) {
      errors.push_back(path + ": an object (" + type + ") expected");
      return;
    }
    check_object(value, object_shape(type), path, profiles, errors, type, depth + 1);
    return;
  }
  auto info = types_.find(type);
  if (info == types_.end()) {
    errors.push_back(path + ": unknown type " + type);
    return;
  }
  const std::string& base = info->second.base;
  bool ok = true;
  if (base == "string_t") {
    ok = value.is_string();
    if (ok && info->second.max_len > 0 &&
        static_cast<long long>(value.get_ref<const std::string&>().size()) > info->second.max_len)
      errors.push_back(path + ": longer than " + std::to_string(info->second.max_len));
    if (ok && type == "ip_t" && !is_ip(value.get<std::string>()))
      errors.push_back(path + ": not an IP address");
  } else if (base == "integer_t") {
    // integer_t values must also fit the 32-bit int range; long_t only needs to be an integer.
    ok = value.is_number_integer() && value.get<long long>() >= INT_MIN &&
         value.get<long long>() <= INT_MAX;
  } else if (base == "long_t") {
    ok = value.is_number_integer();
  } else if (base == "float_t") {
    ok = value.is_number();
  } else if (base == "boolean_t") {
    ok = value.is_boolean();
  }
  if (!ok) {
    errors.push_back(path + ": not of type " + type);
    return;
  }
  // A type's range is checked only for integer values.
  if (info->second.has_range && value.is_number_integer()) {
    long long v = value.get<long long>();
    if (v < info->second.low || v > info->second.high)
      errors.push_back(path + ": outside " + std::to_string(info->second.low) + ".." +
                       std::to_string(info->second.high));
  }
}

void OcsfSchema::check_object(const Json& value, const Shape& shape, const std::string& path,
                              const std::set<std::string>& profiles,
                              std::vector<std::string>& errors, const std::string& object_name,
                              int depth) const {
  if (depth > MAX_DEPTH) {
    errors.push_back(path + ": nested too deep");
    return;
  }
  const std::string prefix = path.empty() ? "" : path + ".";
  for (const auto& [name, attribute] : shape.attributes) {
    // A required attribute from a profile counts as missing only when the event names that
    // profile.
    if (attribute.requirement == "required" && !value.contains(name) &&
        (attribute.profile.empty() || profiles.count(attribute.profile)))
      errors.push_back(prefix + name + ": required, missing");
  }
  for (const auto& [name, member] : value.items()) {
    auto it = shape.attributes.find(name);
    if (it == shape.attributes.end()) {
      errors.push_back(prefix + name + ": not an attribute of " +
                       (object_name.empty() ? std::string("the class") : object_name));
      continue;
    }
    const Attribute& attribute = it->second;
    if (!attribute.profile.empty() && !profiles.count(attribute.profile)) {
      errors.push_back(prefix + name + ": of the profile " + attribute.profile +
                       ", which metadata.profiles does not name");
    }
    // A null member is reported and not checked further, even for optional attributes.
    if (member.is_null()) {
      errors.push_back(prefix + name + ": null");
      continue;
    }
    check_value(member, attribute, prefix + name, profiles, errors, depth);
    // Enumerations; the class-level classification numbers are checked by `validate`.
    const bool classification =
        path.empty() && (name == "class_uid" || name == "category_uid" || name == "type_uid");
    if (classification || !member.is_number_integer()) continue;
    std::set<long long> allowed = attribute.enum_values;
    if (object_name == "observable" && name == "type_id")
      allowed.insert(observable_types_.begin(), observable_types_.end());
    if (allowed.empty()) continue;
    const long long v = member.get<long long>();
    if (!allowed.count(v)) {
      errors.push_back(prefix + name + ": " + std::to_string(v) + " is not in its enumeration");
    } else if (v == 99 && !attribute.sibling.empty()) {
      auto sibling = value.find(attribute.sibling);
      if (sibling == value.end() || !sibling->is_string() ||
          sibling->get_ref<const std::string&>().empty())
        errors.push_back(prefix + name + ": 99 (Other) without its caption " + attribute.sibling);
    }
  }
  // at_least_one needs any one of the listed names present; just_one needs exactly one. A
  // top-level failure is reported as "event".
  if (!shape.at_least_one.empty()) {
    bool any = false;
    for (const auto& name : shape.at_least_one) any = any || value.contains(name);
    if (!any) errors.push_back((path.empty() ? std::string("event") : path) +
                               ": needs at least one of its identifying attributes");
  }
  if (!shape.just_one.empty()) {
    int count = 0;
    for (const auto& name : shape.just_one) count += value.contains(name) ? 1 : 0;
    if (count != 1) errors.push_back((path.empty() ? std::string("event") : path) +
                                     ": needs exactly one of its alternative attributes");
  }
}

// Example: class_uid 1007 requires category_uid 1007 / 1000 = 1. With activity_id 1 it requires
// type_uid 1007 * 100 + 1 = 100701. A missing category_uid or type_uid reads as -1 and fails its
// check.
std::vector<std::string> OcsfSchema::validate(const Json& event) const {
  std::vector<std::string> errors;
  if (!event.is_object()) return {"the event is not a JSON object"};
  auto class_uid = event.find("class_uid");
  if (class_uid == event.end() || !class_uid->is_number_integer())
    return {"class_uid: missing or not an integer"};
  auto found = class_by_uid_.find(class_uid->get<long long>());
  if (found == class_by_uid_.end())
    return {"class_uid: " + std::to_string(class_uid->get<long long>()) + " names no class"};
  const long long uid = found->first;
  if (event.value("category_uid", -1LL) != uid / 1000)
    errors.push_back("category_uid: not the category of class " + std::to_string(uid));
  if (event.contains("activity_id") && event["activity_id"].is_number_integer() &&
      event.value("type_uid", -1LL) != uid * 100 + event["activity_id"].get<long long>())
    errors.push_back("type_uid: not class_uid * 100 + activity_id");

  std::set<std::string> profiles;
  if (auto metadata = event.find("metadata"); metadata != event.end() && metadata->is_object()) {
    if (auto list = metadata->find("profiles"); list != metadata->end() && list->is_array())
      for (const auto& p : *list)
        if (p.is_string()) profiles.insert(p.get<std::string>());
  }
  // The class shape is resolved again for each event; only object shapes are cached.
  const Shape shape = resolve(found->second, true);
  check_object(event, shape, "", profiles, errors, "", 0);
  return errors;
}

// Unparsable text is returned as a single message instead of an exception, so a caller can keep
// checking the lines that follow.
std::vector<std::string> OcsfSchema::validate_line(std::string_view line) const {
  Json event;
  try {
    event = Json::parse(line);
  } catch (const std::exception& e) {
    return {std::string("not JSON: ") + e.what()};
  }
  return validate(event);
}

}  // namespace testing_support
