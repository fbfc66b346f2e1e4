/*
 * Tests for SecurityEvent. The constructor stamps the time from wall_clock_now. to_dict writes 21
 * keys in a fixed order, and from_dict turns that dict, or its json_text, back into an equal
 * event. append_json_text appends exactly the json_text of the dict, with a fallback device id
 * filling an empty one. from_dict throws EventFormatError naming the offending key. The enum
 * conversions accept only their members. full_event and text_cases build the events that several
 * tests share.
 */
#include "endpoint/ocsf/events.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/json_text.h"

namespace {

using endpoint::ocsf::ActivityID;
using endpoint::ocsf::CategoryUID;
using endpoint::ocsf::EventFormatError;
using endpoint::ocsf::Observable;
using endpoint::ocsf::SecurityEvent;
using endpoint::ocsf::SeverityID;
using Json = nlohmann::ordered_json;
using namespace std::string_literals;

// Sets every field away from its default, so that the round-trip equality checks each field,
// including a message with non-ASCII UTF-8 bytes.
SecurityEvent full_event() {
  SecurityEvent e(CategoryUID::NETWORK_ACTIVITY, SeverityID::HIGH, "Blocked connection");
  e.activity_id = ActivityID::OTHER;
  e.message = "to 203.0.113.9 \xe2\x80\x94 listed";
  // Observables list name, type_id, value, reputation_score and reputation_source in that order,
  // as the test below shows. The second one keeps a zero score and an empty source, so those
  // defaults must also survive a round trip.
  e.observables = {{"remote_ip", 2, "203.0.113.9", 90, "feodo"}, {"port", 11, "4444", 0, ""}};
  e.device_id = "dev-1";
  e.device_hostname = "host";
  e.device_ip = "192.0.2.1";
  e.device_tier = "pro";
  e.tenant_id = "t-9";
  // Six fractional digits. The observables test expects exactly "1700000000.123456" back, so the
  // writer must not round the fraction.
  e.time = 1700000000.123456;
  e.start_time = 1699999999.5;
  e.end_time = 1700000001.25;
  e.source = "network_monitor";
  // Raw data nests a list that mixes an integer, a string and null, so from_dict must rebuild
  // arbitrary JSON and not just flat values.
  e.raw_data = Json{{"pid", 42}, {"nested", {{"list", {1, "two", nullptr}}}}};
  e.risk_score = 70;
  e.risk_level = "high";
  e.mitre_tactics = {"TA0011"};
  e.mitre_techniques = {"T1071", "T1571"};
  e.recommended_actions = {"isolate"};
  return e;
}

// The constructor's time must fall between two wall clock reads taken around it. Every other field
// must show its default, with FINDINGS written as 2, LOW as 2 and activity as 0.
TEST(SecurityEvent, DefaultEventWritesAll21KeysInOrder) {
  const double before = endpoint::ocsf::wall_clock_now();
  SecurityEvent e(CategoryUID::FINDINGS, SeverityID::LOW, "t");
  const double after = endpoint::ocsf::wall_clock_now();
  EXPECT_GE(e.time, before);
  EXPECT_LE(e.time, after);

  Json d = e.to_dict();
  d["time"] = 1.5;  // the one field that is not fixed
  EXPECT_EQ(common::json_text(d),
            R"({"category_uid": 2, "severity_id": 2, "type_name": "t", "activity_id": 0, )"
            R"("message": "", "observables": [], "device_id": "", "device_hostname": "", )"
            R"("device_ip": "", "device_tier": "", "tenant_id": "", "time": 1.5, )"
            R"("start_time": 0.0, "end_time": 0.0, "source": "", "raw_data": {}, )"
            R"("risk_score": 0, "risk_level": "", "mitre_tactics": [], "mitre_techniques": [], )"
            R"("recommended_actions": []})");
}

TEST(SecurityEvent, ObservablesAreWrittenWithTheirFiveKeysInOrder) {
  Json d = full_event().to_dict();
  EXPECT_EQ(common::json_text(d["observables"][0]),
            R"({"name": "remote_ip", "type_id": 2, "value": "203.0.113.9", )"
            R"("reputation_score": 90, "reputation_source": "feodo"})");
  EXPECT_EQ(common::json_text(d["time"]), "1700000000.123456");
}

TEST(SecurityEvent, RoundTripThroughDictAndJsonTextKeepsEveryField) {
  const SecurityEvent original = full_event();
  // The second check goes through parsed text, so it also covers number formatting: 1699999999.5
  // and 1700000001.25 must come back exact.
  EXPECT_EQ(SecurityEvent::from_dict(original.to_dict()), original);
  // Through the text the agent writes, too: times keep their fractions.
  EXPECT_EQ(SecurityEvent::from_dict(Json::parse(common::json_text(original.to_dict()))), original);
}

// Events whose text is easy to get wrong: every string field, key and list of them holding
// control characters, non-ASCII and ill-formed UTF-8; empty and missing parts; numbers at their
// limits.
struct TextCase {
  const char* name;
  // Passed to append_json_text. It only shows in the output when the event's own device_id is
  // empty.
  SecurityEvent event;
  std::string device_id_fallback;
};

std::vector<TextCase> text_cases() {
  // The s suffix keeps the embedded NUL and everything after it. Without it, the std::string would
  // be built from a C string and end at the \0.
  const std::string controls = "nul \0 soh \x01 us \x1f del \x7f \t\n\r\b\f \"q\" \\b\\"s;
  const std::string non_ascii = "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80 \xef\xbf\xbf";
  const std::string ill_formed =
      "lone \xff, cut \xc3, overlong \xc0\xaf, surrogate \xed\xa0\x80, past \xf4\x90\x80\x80, "
      "cut at the end \xe2\x80";
  std::vector<TextCase> cases;
  // Each case starts from the same FINDINGS/MEDIUM event with a fixed time, so the expected text
  // is deterministic, and then applies its change. The fallback defaults to "fallback-host".
  auto add = [&](const char* name, auto change, std::string fallback = "fallback-host") {
    SecurityEvent e(CategoryUID::FINDINGS, SeverityID::MEDIUM, "t");
    e.time = 1700000000.25;
    change(e);
    cases.push_back({name, std::move(e), std::move(fallback)});
  };
  add("defaults, the fallback device id", [](SecurityEvent&) {});
  // An empty fallback leaves an empty device_id as "" in the text.
  add(
      "defaults, no fallback", [](SecurityEvent&) {}, "");
  // full_event has device_id "dev-1", so this case's fallback is never used.
  add("every field set, its own device id", [](SecurityEvent& e) { e = full_event(); });
  for (const auto& [label, text] :
       {std::pair{"control characters", controls}, std::pair{"non-ASCII", non_ascii},
        std::pair{"ill-formed UTF-8", ill_formed}}) {
    // The text is taken by an init-capture because structured bindings cannot be captured by name
    // before C++20.
    add(label, [text = text](SecurityEvent& e) {
      // The chained assignment puts the same text into all eight plain string fields at once.
      e.type_name = e.message = e.device_hostname = e.device_ip = e.device_tier = e.tenant_id =
          e.source = e.risk_level = text;
      // The text also goes into the observable keys and values, next to an observable made only of
      // empty strings and zeros.
      e.observables = {{text, 1, text, 2, text}, {"", 0, "", 0, ""}};
      e.raw_data = Json{{text, text}, {"list", {text, Json::object(), Json::array()}}};
      e.mitre_tactics = {text, ""};
      e.mitre_techniques = {text};
      e.recommended_actions = {"", text, text};
    });
  }
  // A non-empty device_id wins, so the non-ASCII fallback must not appear.
  add(
      "a device id of its own in those characters",
      [&](SecurityEvent& e) { e.device_id = controls + ill_formed; }, non_ascii);
  // The device_id stays empty here, so the fallback itself, with its ill-formed and control bytes,
  // is what gets written and escaped.
  add(
      "a fallback in those characters", [](SecurityEvent&) {}, ill_formed + controls);
  add("integers at their limits", [](SecurityEvent& e) {
    e.risk_score = std::numeric_limits<std::int64_t>::max();
    // The int64 extremes sit in observable type_id and reputation_score. The raw data adds uint64
    // max, which no int64 can hold and which must stay unsigned.
    e.observables = {{"a", std::numeric_limits<std::int64_t>::min(), "v", -1, ""},
                     {"b", 0, "v", std::numeric_limits<std::int64_t>::max(), ""}};
    e.raw_data = Json{{"unsigned", std::numeric_limits<std::uint64_t>::max()},
                      {"negative", std::numeric_limits<std::int64_t>::min()},
                      {"bool", false},
                      {"null", nullptr}};
    e.activity_id = ActivityID::OTHER;
    e.category_uid = CategoryUID::APPLICATION_ACTIVITY;
    e.severity_id = SeverityID::CRITICAL;
  });
  add("negative risk, a raw double", [](SecurityEvent& e) {
    e.risk_score = std::numeric_limits<std::int64_t>::min();
    e.raw_data = Json{{"ratio", 0.1}, {"tiny", 5e-324}};
  });
  // Each double is used as time, negated as start_time and divided by 3 as end_time. That covers
  // sign flips, fractions with no short decimal form, and NaN and infinities, which the next test
  // shows written as null.
  for (const auto& [label, value] :
       {std::pair{"large", 1e16}, std::pair{"largest", std::numeric_limits<double>::max()},
        std::pair{"small", 1e-5}, std::pair{"smallest", 5e-324}, std::pair{"negative zero", -0.0},
        std::pair{"negative fraction", -1234.5678}, std::pair{"integral", 1700000000.0},
        std::pair{"NaN", std::numeric_limits<double>::quiet_NaN()},
        std::pair{"infinity", std::numeric_limits<double>::infinity()},
        std::pair{"-infinity", -std::numeric_limits<double>::infinity()}}) {
    add(label, [value = value](SecurityEvent& e) {
      e.time = value;
      e.start_time = -value;
      e.end_time = value / 3;
    });
  }
  // to_dict and the text writer take non-object raw data, even though from_dict rejects an array
  // there.
  add("raw data that is not an object", [](SecurityEvent& e) {
    e.raw_data = Json::array({1, "x"});
  });
  add("raw data null", [](SecurityEvent& e) { e.raw_data = nullptr; });
  add("raw data nested deep", [](SecurityEvent& e) {
    e.raw_data = Json{{"a", {{"b", {{"c", {{"d", Json::array({Json::object()})}}}}}}}};
  });
  return cases;
}

TEST(SecurityEventText, IsTheTextOfItsObjectByteForByte) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    Json object = c.event.to_dict();
    // This mirrors the writer's fallback rule, replacing device_id only when it is empty. The
    // "prefix " start then checks that the text is appended and not assigned.
    if (object["device_id"].get<std::string>().empty()) object["device_id"] = c.device_id_fallback;
    std::string text = "prefix ";  // appended, not replaced
    c.event.append_json_text(text, c.device_id_fallback);
    EXPECT_EQ(text, "prefix " + common::json_text(object));
  }
}

TEST(SecurityEventText, KeepsItsFormForCharactersAndNumbers) {
  // The text as the agent has always written it, so that neither form drifts.
  SecurityEvent e(CategoryUID::FINDINGS, SeverityID::MEDIUM,
                  "t\0\x1f\x7f\"\\\xc3\xa9\xf0\x9f\x98\x80\xff\xc3"s);
  // Pins the number forms: 1e16 as 1e+16, -0.0 keeping its sign, NaN as null, and, in the raw
  // data, 1e-5 as 1e-05.
  e.time = 1e16;
  e.start_time = -0.0;
  e.end_time = std::numeric_limits<double>::quiet_NaN();
  e.observables = {{"n", std::numeric_limits<std::int64_t>::min(), "", 1, "s"}};
  e.raw_data = Json{{"\xed\xa0\x80", std::numeric_limits<std::uint64_t>::max()}, {"f", 1e-5}};
  e.risk_score = std::numeric_limits<std::int64_t>::max();
  e.mitre_tactics = {"", "\t"};
  std::string text;
  e.append_json_text(text, "fb");
  EXPECT_EQ(text,
            R"({"category_uid": 2, "severity_id": 3)"
            R"(, "type_name": "t\u0000\u001f\u007f\"\\\u00e9\ud83d\ude00\ufffd\ufffd")"
            R"(, "activity_id": 0, "message": "", "observables": [{"name": "n")"
            R"(, "type_id": -9223372036854775808, "value": "", "reputation_score": 1)"
            R"(, "reputation_source": "s"}], "device_id": "fb", "device_hostname": "")"
            R"(, "device_ip": "", "device_tier": "", "tenant_id": "", "time": 1e+16)"
            R"(, "start_time": -0.0, "end_time": null, "source": "")"
            R"(, "raw_data": {"\ufffd\ufffd\ufffd": 18446744073709551615, "f": 1e-05})"
            R"(, "risk_score": 9223372036854775807, "risk_level": "", "mitre_tactics": ["", "\t"])"
            R"(, "mitre_techniques": [], "recommended_actions": []})");
}

// Two events must not share containers. b is built after a, so its time is never earlier. Editing
// a dict from to_dict, including nested observables, must leave the event unchanged.
TEST(SecurityEvent, EventsOwnTheirDataAndDictsAreFreshCopies) {
  SecurityEvent a(CategoryUID::SYSTEM_ACTIVITY, SeverityID::LOW, "a");
  SecurityEvent b(CategoryUID::SYSTEM_ACTIVITY, SeverityID::LOW, "b");
  a.mitre_tactics.push_back("TA0002");
  a.raw_data["k"] = 1;
  EXPECT_TRUE(b.mitre_tactics.empty());
  EXPECT_TRUE(b.raw_data.empty());
  EXPECT_GE(b.time, a.time);

  const SecurityEvent before = full_event();
  SecurityEvent event = before;
  Json d = event.to_dict();
  d.erase("raw_data");
  d["device_id"] = "changed";
  d["observables"][0]["value"] = "changed";
  EXPECT_EQ(event, before);
}

TEST(SecurityEvent, FromDictFillsDefaultsForMissingKeysAndIgnoresOthers) {
  const double before = endpoint::ocsf::wall_clock_now();
  // Unknown keys are skipped. Missing keys take defaults: category SYSTEM_ACTIVITY, UNKNOWN
  // severity and activity, the current time, and an empty object for raw_data.
  SecurityEvent e = SecurityEvent::from_dict(Json{{"unknown_key", {1, 2}}, {"message", "m"}});
  EXPECT_EQ(e.category_uid, CategoryUID::SYSTEM_ACTIVITY);
  EXPECT_EQ(e.severity_id, SeverityID::UNKNOWN);
  EXPECT_EQ(e.activity_id, ActivityID::UNKNOWN);
  EXPECT_EQ(e.type_name, "");
  EXPECT_EQ(e.message, "m");
  EXPECT_GE(e.time, before);
  EXPECT_EQ(e.start_time, 0.0);
  EXPECT_TRUE(e.raw_data.is_object() && e.raw_data.empty());

  // Activity 99 maps to OTHER. An integer time is taken as a double. An observable without its
  // reputation keys gets 0 and "".
  SecurityEvent o = SecurityEvent::from_dict(
      Json{{"activity_id", 99},
           {"time", 5},
           {"observables", {{{"name", "n"}, {"type_id", 1}, {"value", "v"}}}}});
  EXPECT_EQ(o.activity_id, ActivityID::OTHER);
  EXPECT_EQ(o.time, 5.0);
  ASSERT_EQ(o.observables.size(), 1u);
  EXPECT_EQ(o.observables[0], (Observable{"n", 1, "v", 0, ""}));
}

TEST(SecurityEvent, FromDictRejectsWhatIsNotAnEvent) {
  const Json good_observable = {{"name", "n"}, {"type_id", 1}, {"value", "v"}};
  struct Case {
    const char* name;
    Json data;
    const char* key_in_message;
  };
  // Out-of-range enums, a wrong JSON type (a float 4.0 where an integer belongs, text where a
  // number belongs), a missing observable key, a uint64 beyond int64 and an extra observable key
  // are all rejected. That last one differs from unknown top-level keys, which are ignored. Each
  // message must name the key.
  const std::vector<Case> cases = {
      {"severity above 5", {{"severity_id", 6}}, "severity_id"},
      {"negative severity", {{"severity_id", -1}}, "severity_id"},
      {"category 0", {{"category_uid", 0}}, "category_uid"},
      {"category 7", {{"category_uid", 7}}, "category_uid"},
      {"activity 5", {{"activity_id", 5}}, "activity_id"},
      {"activity 98", {{"activity_id", 98}}, "activity_id"},
      {"null severity", {{"severity_id", nullptr}}, "severity_id"},
      {"severity as text", {{"severity_id", "4"}}, "severity_id"},
      {"severity as float", {{"severity_id", 4.0}}, "severity_id"},
      {"observable without type_id",
       {{"observables", {{{"name", "n"}, {"value", "v"}}}}},
       "type_id"},
      {"observable without name", {{"observables", {{{"type_id", 1}, {"value", "v"}}}}}, "name"},
      {"observable with an extra key",
       {{"observables",
         {good_observable, {{"name", "n"}, {"type_id", 1}, {"value", "v"}, {"extra", 1}}}}},
       "extra"},
      {"observable that is not an object", {{"observables", {"n"}}}, "observables"},
      {"message as number", {{"message", 3}}, "message"},
      {"time as text", {{"time", "now"}}, "time"},
      {"observables as object", {{"observables", Json::object()}}, "observables"},
      {"raw_data as array", {{"raw_data", Json::array()}}, "raw_data"},
      {"tactics holding a number", {{"mitre_tactics", {"TA1", 2}}}, "mitre_tactics"},
      {"risk score as float", {{"risk_score", 1.5}}, "risk_score"},
      {"observable type_id beyond int64",
       {{"observables", {{{"name", "n"}, {"type_id", 18446744073709551615ull}, {"value", "v"}}}}},
       "type_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      SecurityEvent::from_dict(c.data);
      // Reached only if from_dict returned. Any exception other than EventFormatError escapes the
      // try and fails the test on its own.
      ADD_FAILURE() << "accepted " << c.data.dump();
    } catch (const EventFormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.key_in_message), std::string::npos) << e.what();
    }
  }
  // A top-level value that is not an object is rejected, and so is a null Json.
  EXPECT_THROW(SecurityEvent::from_dict(Json::array()), EventFormatError);
  EXPECT_THROW(SecurityEvent::from_dict(Json()), EventFormatError);
}

TEST(SecurityEvent, EnumerationConversionsAcceptExactlyTheMembers) {
  // Accepted values are severity 0 to 5, category 1 to 6, and activity 0 to 4 plus 99. The sweep
  // from -2 to 100 passes both sides of each range and the neighbours 98 and 100 of 99.
  for (int v = -2; v <= 100; ++v) {
    SCOPED_TRACE(v);
    const bool severity = v >= 0 && v <= 5;
    const bool category = v >= 1 && v <= 6;
    const bool activity = (v >= 0 && v <= 4) || v == 99;
    if (severity) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_severity_id(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_severity_id(v), EventFormatError);
    }
    if (category) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_category_uid(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_category_uid(v), EventFormatError);
    }
    if (activity) {
      EXPECT_EQ(endpoint::ocsf::value_of(endpoint::ocsf::to_activity_id(v)), v);
    } else {
      EXPECT_THROW(endpoint::ocsf::to_activity_id(v), EventFormatError);
    }
  }
}

}  // namespace
