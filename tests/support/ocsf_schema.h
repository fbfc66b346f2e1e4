// A checker of OCSF events against the schema's own source files (the dictionary, the event
// classes, the objects and the profiles of one schema release), for the tests of the event log's
// OCSF form and for `ocsf_check`.
//
// What one event is checked for:
// - its class, found by `class_uid` (category uid × 1000 + the class's uid), and `category_uid`
//   and `type_uid` (`class_uid` × 100 + `activity_id`) agreeing with it;
// - at every level (the class and each object within it): every required attribute present, no
//   attribute that the class or object does not know (anything goes below `unmapped` and other
//   attributes of the free "object" type), the "at least one of" and "just one of" constraints;
//   an attribute that comes from a profile is allowed only when `metadata.profiles` names it;
// - each value of its dictionary type: strings, integers (32 bits for integer_t), longs, floats,
//   booleans, arrays where the attribute is an array and only there, ports in 0..65535, IP
//   addresses that parse, the maximum lengths the types set;
// - each enumerated attribute a member of its enumeration (the class's and its parents' and the
//   dictionary's values together), and 99 ("Other") only with its caption attribute beside it;
//   observable type ids are the ones the dictionary's types, attributes and objects define.
//
// Messages name the path of the attribute ("finding_info.analytic.type_id: ...").
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class OcsfSchema {
 public:
  // Reads the schema below `root` (the folder holding dictionary.json). Throws when a file
  // cannot be read or parsed.
  explicit OcsfSchema(const std::filesystem::path& root);

  // The schema release of the project's shared reference data; empty when it is not there.
  static std::filesystem::path shared_root();

  // The problems of one event; empty when it conforms.
  std::vector<std::string> validate(const nlohmann::json& event) const;
  // The same for one line of JSON text; a line that is not one JSON object is one problem.
  std::vector<std::string> validate_line(std::string_view line) const;

  const std::string& version() const { return version_; }

 private:
  struct Attribute {
    std::string type;      // a dictionary type or an object name
    bool is_array = false;
    std::string requirement;
    std::string profile;   // empty: part of the class or object itself
    std::set<long long> enum_values;
    std::string sibling;
  };
  struct Shape {  // a class or an object with its parents resolved
    std::map<std::string, Attribute> attributes;
    std::vector<std::string> at_least_one;
    std::vector<std::string> just_one;
  };
  struct TypeInfo {
    std::string base;  // string_t, integer_t, long_t, float_t, boolean_t, json_t
    long long max_len = 0;
    bool has_range = false;
    long long low = 0, high = 0;
  };

  Shape resolve(const std::string& name, bool is_class, int depth = 0) const;
  void merge_attributes(Shape& shape, const nlohmann::json& attributes,
                        const std::string& profile) const;
  void check_object(const nlohmann::json& value, const Shape& shape, const std::string& path,
                    const std::set<std::string>& profiles, std::vector<std::string>& errors,
                    const std::string& object_name, int depth) const;
  void check_value(const nlohmann::json& value, const Attribute& attribute,
                   const std::string& path, const std::set<std::string>& profiles,
                   std::vector<std::string>& errors, int depth) const;
  const Shape& object_shape(const std::string& name) const;

  std::string version_;
  std::filesystem::path root_;
  nlohmann::json dictionary_attributes_;
  std::map<std::string, TypeInfo> types_;
  std::map<std::string, nlohmann::json> objects_;  // by name
  std::map<std::string, nlohmann::json> classes_;  // by name
  std::map<std::string, long long> categories_;    // name → uid
  std::map<long long, std::string> class_by_uid_;
  std::set<long long> observable_types_;
  mutable std::map<std::string, Shape> object_shapes_;
};

}  // namespace testing_support
